// The workspace-domain check and the `main` window's navigation filter. Property: the domain
// check ignores ASCII case and refuses the empty host; the filter admits only https addresses
// whose host passes the check (a development build also http ones on a name under .localhost).

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/deployment.hpp"
#include "lib/startup_windows.hpp"
#include "utils/domain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  using wexlor::utils::domain::is_wexlor_domain;

  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::toupper(c)) : static_cast<char>(c); });
  if (is_wexlor_domain(text) != is_wexlor_domain(upper)) std::abort();
  if (is_wexlor_domain("")) std::abort();

  if (wexlor::lib::allow_navigation(text)) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) std::abort();
    std::string host(parsed->host());
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool local_http = wexlor::config::kDevBuild && parsed->scheme_id() == boost::urls::scheme::http &&
                            (host == "localhost" || host.ends_with(".localhost"));
    if (parsed->scheme_id() != boost::urls::scheme::https && !local_http) std::abort();
    if (!is_wexlor_domain(std::string(parsed->host()))) std::abort();
  }
  return 0;
}
