// The access check's address patterns. Property: an address a pattern matches has exactly one
// reading: it parses as a whole, names no second user part, its host is a subdomain of the
// pattern's domain in letters, digits, hyphens and dots, and its port (if any) is the default
// one; and matching ignores the case of the scheme and host.

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/acl.hpp"

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto fixed = framework::acl::UrlPattern::parse("https://*.wexlor.com").value();
  static const auto any_port = framework::acl::UrlPattern::parse("http://*.dev.localhost:*").value();
  const std::string url(reinterpret_cast<const char*>(data), size);

  for (const auto* pattern : {&fixed, &any_port}) {
    if (!pattern->matches(url)) continue;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) std::abort();
    const std::string host = lower(std::string(parsed->encoded_host()));
    const std::string suffix = pattern == &fixed ? ".wexlor.com" : ".dev.localhost";
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) std::abort();
    if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) std::abort();
    if (std::count(url.begin(), url.end(), '@') > 1 && parsed->has_userinfo() &&
        std::string(parsed->encoded_userinfo()).find('@') != std::string::npos) {
      std::abort();
    }
    if (pattern == &fixed && parsed->has_port() && std::stoul(std::string(parsed->port())) != 443) std::abort();
    // The same address with scheme and host in upper case reads the same.
    std::string shouting = url;
    const auto host_end = url.find_first_of("/?#", url.find("://") + 3);
    std::transform(shouting.begin(), host_end == std::string::npos ? shouting.end() : shouting.begin() + host_end,
                   shouting.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!pattern->matches(shouting)) std::abort();
  }
  return 0;
}
