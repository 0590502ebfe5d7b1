// The workspace-domain check against the two domains of this build.

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "config/deployment.hpp"
#include "utils/domain.hpp"

namespace domain_test {

using wexlor::utils::domain::is_wexlor_domain;

TEST(WorkspaceDomain, WholeLabelsOfEitherDomainPassInAnyCase) {
  for (const auto domain_view : wexlor::config::kWorkspaceDomains) {
    const std::string domain(domain_view);
    std::string upper = domain;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = domain;
    for (std::size_t i = 0; i < mixed.size(); i += 2)
      mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));

    struct Case {
      std::string host;
      bool passes;
    };
    const Case cases[] = {
        {domain, true},
        {"app." + domain, true},
        {"a.b.c.deep." + domain, true},
        {"." + domain, true},  // an empty label before the dot is still "a dot followed by the entry"
        {upper, true},
        {"APP." + upper, true},
        {mixed, true},
        {"evil" + domain, false},  // glued to another word
        {"app-" + domain, false},
        {domain + ".", false},  // trailing dot: no normalisation beyond case
        {domain + ".evil.com", false},
        {domain.substr(1), false},
        {"", false},
        {".", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_wexlor_domain(c.host), c.passes) << '"' << c.host << '"';
  }
}

TEST(WorkspaceDomain, OtherHostsAndAddressesFail) {
  for (const char* host : {"127.0.0.1", "::1", "[::1]", "localhost", "example.com", "com"}) {
    EXPECT_FALSE(is_wexlor_domain(host)) << host;
  }
}

TEST(WorkspaceDomain, LowerCasingIsTheFullUnicodeMapping) {
  const std::string domain(wexlor::config::kWorkspaceDomains[0]);
  // KELVIN SIGN lower-cases to a plain ASCII "k", so it stands for one wherever a "k" would.
  const std::string kelvin = "\xE2\x84\xAA";
  const std::string host_with_k = std::string("wor") + "k." + domain;
  EXPECT_TRUE(is_wexlor_domain(host_with_k));
  EXPECT_TRUE(is_wexlor_domain("wor" + kelvin + "." + domain));
  // A capital I with dot above becomes "i" plus a combining dot, never a bare "i".
  const std::string dotted_i = "\xC4\xB0";
  for (const auto entry : wexlor::config::kWorkspaceDomains) {
    std::string with_dotted_i(entry);
    const auto i_at = with_dotted_i.find('i');
    if (i_at == std::string::npos) continue;
    with_dotted_i.replace(i_at, 1, dotted_i);
    EXPECT_FALSE(is_wexlor_domain(with_dotted_i)) << with_dotted_i;
    EXPECT_FALSE(is_wexlor_domain("app." + with_dotted_i)) << with_dotted_i;
  }
  EXPECT_TRUE(
      is_wexlor_domain("\xC3\x9C"
                       "ber." +
                       domain));                    // non-ASCII labels before the domain are fine
  EXPECT_FALSE(is_wexlor_domain("\xFF" + domain));  // ill-formed UTF-8 never fails the call
}

}  // namespace domain_test
