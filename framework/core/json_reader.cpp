/*
 * Parses JSON text into a DOM value while holding it to limits on size, nesting depth and, if
 * asked, repeated object keys. Both public readers go through read_bounded, which checks the size
 * and then lets the library's SAX parser drive BoundedBuilder. The builder passes each event on to
 * the library's DOM builder, and a false answer from a callback ends the parse. Whatever stopped
 * it is kept as a message in the builder, which read_bounded turns into the error result.
 */
#include "framework/json_reader.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace framework {
namespace {

// Builds the value with the library's own DOM builder and stops the parse at the first level
// past the bound, so a deep text costs no more than the bound's worth of work and stack.
template <class J>
class BoundedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  BoundedBuilder(J& result, const JsonBounds& bounds) : dom_(result, /*allow_exceptions=*/false), bounds_(bounds) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) { return dom_.number_float(value, text); }
  bool string(string_t& value) { return dom_.string(value); }
  bool binary(binary_t& value) { return dom_.binary(value); }

  bool start_object(std::size_t elements) {
    if (!enter()) return false;
    // One set per open object; arrays push none, so back() is the innermost open object.
    // {"a":{"a":1}} therefore passes, while {"a":1,"a":2} is refused at its second key.
    if (bounds_.refuse_duplicate_keys) keys_.emplace_back();
    return dom_.start_object(elements);
  }
  bool key(string_t& name) {
    if (bounds_.refuse_duplicate_keys && !keys_.back().insert(name).second) {
      error_ = "JSON object has the key \"" + std::string(name) + "\" twice";
      return false;
    }
    return dom_.key(name);
  }
  bool end_object() {
    --depth_;
    if (bounds_.refuse_duplicate_keys) keys_.pop_back();
    return dom_.end_object();
  }
  // The short circuit matters: an array past the bound never reaches the DOM builder.
  bool start_array(std::size_t elements) { return enter() && dom_.start_array(elements); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  // With exceptions off, the DOM builder answers false here instead of throwing, so the text of e
  // has to be saved for the caller.
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return dom_.parse_error(position, token, e);
  }

  const std::string& error() const { return error_; }
  bool over_bound() const { return over_bound_; }

 private:
  bool enter() {
    // Only containers count as levels. With max_depth 2, [[1]] passes and [[[1]]] stops at its
    // third bracket; with 0 only a bare scalar is accepted.
    if (++depth_ <= bounds_.max_depth) return true;
    error_ = "JSON nesting is deeper than " + std::to_string(bounds_.max_depth) + " levels";
    over_bound_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  // Held by reference, so the bounds must outlive the builder.
  const JsonBounds& bounds_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> keys_;
  std::string error_;
  bool over_bound_ = false;
};

template <class J>
Result<J> read_bounded(std::string_view text, const JsonBounds& bounds) {
  if (text.size() > bounds.max_bytes) {
    return err(ErrorKind::InvalidArgument, "JSON text is larger than " + std::to_string(bounds.max_bytes) + " bytes");
  }
  J value;
  BoundedBuilder<J> builder(value, bounds);
  // The parse is strict: anything but white space after the first value makes it fail.
  const bool complete = J::sax_parse(text, &builder);
  if (!complete || !builder.error().empty()) {
    // A stopped parse leaves a partial value; it is released here, within the depth bound.
    if (builder.over_bound()) return err(ErrorKind::InvalidArgument, builder.error());
    // Size and depth refusals carry InvalidArgument; syntax errors and repeated keys come through
    // here without that kind.
    return err(builder.error().empty() ? "JSON text is invalid" : builder.error());
  }
  return value;
}

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, const JsonBounds& bounds) {
  return read_bounded<nlohmann::json>(text, bounds);
}

Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, const JsonBounds& bounds) {
  return read_bounded<nlohmann::ordered_json>(text, bounds);
}

}  // namespace framework
