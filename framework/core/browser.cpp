/*
 * Decides whether an address may be handed to the system's opener, by checking its characters,
 * then its scheme, then what follows the colon.
 */
#include "framework/browser.hpp"

#include <algorithm>
#include <cctype>

namespace framework {

Result<void> check_browser_address(const std::string& address) {
  auto refuse = [&] { return err("Only http, https and mailto addresses can be opened: " + address); };
  if (std::any_of(address.begin(), address.end(), [](char c) {
        // As a signed char, a UTF-8 byte above 0x7f would be negative and pass for a control
        // character.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return refuse();
  }
  const auto colon = address.find(':');
  // A colon in first place means an empty scheme; refusing it here also makes scheme[0] below
  // valid.
  if (colon == std::string::npos || colon == 0) return refuse();
  std::string scheme = address.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return refuse();
  for (char& c : scheme) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return refuse();
    c = static_cast<char>(std::tolower(u));
  }
  const std::string rest = address.substr(colon + 1);
  if (scheme == "mailto") return rest.empty() ? refuse() : ok();
  if (scheme != "http" && scheme != "https") return refuse();
  // A web address names a host: "http:/x" or "https://" would leave the handler guessing.
  if (rest.size() < 3 || rest.compare(0, 2, "//") != 0 || rest[2] == '/' || rest[2] == '?' || rest[2] == '#') {
    return refuse();
  }
  return ok();
}

}  // namespace framework
