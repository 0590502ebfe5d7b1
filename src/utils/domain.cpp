#include "utils/domain.hpp"

#include <string>

#include "config/deployment.hpp"
#include "utils/unicode.hpp"

namespace wexlor::utils::domain {

bool is_wexlor_domain(std::string_view host) {
  // The full mapping, not the per-code-point one: U+0130 becomes "i" plus a combining dot, so a
  // dotted capital I never passes for a plain "i".
  const std::string lowered = unicode::to_lower(host);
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
