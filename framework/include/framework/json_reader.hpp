#pragma once
// The one reader for JSON that comes from outside the process: store files, command messages of
// the pages, update manifests, answers and events of the remote services. Each caller passes the
// bounds that fit what it reads; text over the size bound or nested deeper than the depth bound
// is refused with a short error before any value is built, so neither the parser nor a later
// copy, dump or destruction of the value can recurse without limit.
//
// Failure texts: "JSON text is larger than {max_bytes} bytes", "JSON nesting is deeper than
// {max_depth} levels", a duplicate key "JSON object has the key \"{key}\" twice", otherwise the
// parser's own text for the syntax error. The size and depth refusals have the kind
// InvalidArgument, so a caller can tell input it refuses from input that is broken.
//
// Thread affinity: any thread; no state.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/result.hpp"

namespace framework {

struct JsonBounds {
  // Levels of objects and arrays: 1 for a flat object, 0 for a scalar.
  std::size_t max_depth = 64;
  std::size_t max_bytes = 1024 * 1024;
  // The parser keeps the last of two equal keys; a reader that must not guess refuses them.
  bool refuse_duplicate_keys = false;
};

Result<nlohmann::json> read_json(std::string_view text, const JsonBounds& bounds);
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, const JsonBounds& bounds);

}  // namespace framework
