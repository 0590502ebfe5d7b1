#pragma once
// A port on 127.0.0.1 that nobody listens on, for tests of refused connections.

namespace wexlor::testing {

int closed_port();

}  // namespace wexlor::testing
