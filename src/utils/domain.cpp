#include "utils/domain.hpp"

#include <string>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include "config/deployment.hpp"

namespace wexlor::utils::domain {

namespace {

// The full mapping, not the per-code-point one: U+0130 becomes "i" plus a combining dot, so a
// dotted capital I never passes for a plain "i". The root locale keeps it language-neutral.
// Ill-formed UTF-8 is copied through unchanged.
std::string lower_case(std::string_view text) {
  std::string lowered;
  icu::StringByteSink<std::string> sink(&lowered, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                            status);
  if (U_FAILURE(status)) return std::string(text);
  return lowered;
}

}  // namespace

bool is_wexlor_domain(std::string_view host) {
  const std::string lowered = lower_case(host);
  const std::string_view h(lowered);
  for (const std::string_view entry : config::kWorkspaceDomains) {
    if (h == entry) return true;
    if (h.size() > entry.size() && h.substr(h.size() - entry.size()) == entry &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace wexlor::utils::domain
