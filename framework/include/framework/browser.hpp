#pragma once
// Hands an address to the user's default browser (or mail program), outside the application.
// Only web and mail addresses are handed over: http, https and mailto. Anything else (a file,
// a script address, a custom scheme that would start some other program) is refused with
// "Only http, https and mailto addresses can be opened: " and the address.
//
//   * linux: the desktop's handler for the address (gtk_show_uri_on_window), and xdg-open when
//     the desktop has none registered. Returns once the handler was started.
//   * sim: nothing opens; every admitted address is recorded.
//
// Thread affinity: main thread.

#include <string>

#include "framework/result.hpp"

namespace framework {

class Browser {
 public:
  virtual ~Browser() = default;
  // Checks the address, then opens it; the error is the refusal above or the system's text.
  virtual Result<void> open(const std::string& address) = 0;
};

// The check every backend applies first: the address parses, its scheme is http, https or mailto,
// and it holds no control character (which a handler could take as the end of the address).
Result<void> check_browser_address(const std::string& address);

}  // namespace framework
