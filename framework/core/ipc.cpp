/*
 * Turns the JSON text of a command message into a CommandCall and delivers at most one answer
 * through a Responder. read_command_message parses within fixed bounds, checks the required
 * fields, then has call_origin_of judge from the URL whether the call comes from the local page.
 * Bad input comes back as an error Result, while an unparsable URL merely yields a non-local
 * origin.
 */
#include "framework/ipc.hpp"

#include <boost/url/parse.hpp>

#include "framework/acl.hpp"
#include "framework/assets.hpp"

namespace framework {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

void Responder::resolve(JsonValue value) {
  // The exchange sets the flag and returns its old value in one step, so whichever of resolve and
  // reject comes first wins and later calls do nothing.
  if (answered_.exchange(true)) return;
  // A text that is not valid UTF-8 must not turn an answer into an exception here.
  deliver(true, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Responder::reject(std::string text) {
  if (answered_.exchange(true)) return;
  deliver(false, std::move(text));
}

std::string command_not_found_text(const std::string& command) { return acl::not_found_text(command); }

std::string command_not_allowed_text(const std::string& command) { return acl::not_allowed_text(command); }

CallOrigin call_origin_of(const std::string& url, bool top_frame) {
  CallOrigin origin;
  origin.url = url;
  origin.top_frame = top_frame;
  origin.local = false;
  auto parsed = boost::urls::parse_uri(url);
  // Here local is still false, so a malformed URL never counts as the local page.
  if (!parsed) return origin;
  // The page scheme's origin exactly: same scheme, host "localhost", no port, no user info.
  origin.local = equals_ignoring_case(parsed->scheme(), kPageScheme) && parsed->has_authority() &&
                 !parsed->has_port() && !parsed->has_userinfo() && equals_ignoring_case(parsed->host(), "localhost");
  return origin;
}

Result<CommandCall> read_command_message(std::string_view text) {
  auto message = read_ordered_json(text, kCommandMessageBounds);
  if (!message) return message.error();
  // The order matters: contains runs before each [] lookup, which would otherwise insert a null
  // for a missing key. A "top" of 1 fails, as it is not a boolean.
  const bool well_formed = message->is_object() && message->contains("cmd") && (*message)["cmd"].is_string() &&
                           message->contains("url") && (*message)["url"].is_string() && message->contains("top") &&
                           (*message)["top"].is_boolean();
  if (!well_formed) return err(ErrorKind::InvalidArgument, "the message lacks cmd, url or top");
  CommandCall call;
  call.command = (*message)["cmd"].get<std::string>();
  // Absent or null args leave call.args at its default. Only this member is moved out, so url and
  // top can still be read below.
  if (auto args = message->find("args"); args != message->end() && !args->is_null()) call.args = std::move(*args);
  call.origin = call_origin_of((*message)["url"].get<std::string>(), (*message)["top"].get<bool>());
  return call;
}

}  // namespace framework
