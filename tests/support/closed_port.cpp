/*
 * Takes a port number from a short-lived socket.
 */
#include "support/closed_port.hpp"

#include <gtest/gtest.h>

namespace wexlor::testing {

int closed_port() {
  const BoundPort port;
  EXPECT_TRUE(port.bound());
  // A failed EXPECT_TRUE continues, so port() may be 0 here.
  return port.bound() ? port.port() : 1;
}

}  // namespace wexlor::testing
