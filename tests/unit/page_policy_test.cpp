// The built pages as the application serves them: the module set, the digests and the policy
// text of each of the four pages.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "commands/table.hpp"
#include "config/app_config.hpp"
#include "config/csp.hpp"
#include "config/deployment.hpp"
#include "config/page_assets.hpp"

namespace page_policy_test {

using wexlor::config::kWorkspaceDomains;

// The helpers below read the built pages, which a build without them does not have.
#ifdef WEXLOR_HAS_PAGES
std::string sha256_source(const std::string& content) {
  // crypto_hash_sha256_BYTES is 32, which the original base64 variant turns into 44 characters
  // with padding, the form a policy's hash source uses. ENCODED_LEN also counts the terminating
  // NUL, so base64 can be read as a C string below.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// Splits a policy at "; " and each directive at its first space: "img-src 'self' data:; font-src
// 'self'" gives img-src -> "'self' data:" and font-src -> "'self'". The map drops the directives'
// order and lets a repeated name overwrite the earlier one, but the order of sources inside a
// directive is kept.
std::map<std::string, std::string> directives_of(const std::string& header) {
  std::map<std::string, std::string> directives;
  std::size_t at = 0;
  while (at < header.size()) {
    auto end = header.find("; ", at);
    // The last directive has no separator after it, so it runs to the end of the header; adding 2
    // below then moves past the size and ends the loop.
    if (end == std::string::npos) end = header.size();
    const auto directive = header.substr(at, end - at);
    const auto space = directive.find(' ');
    directives[directive.substr(0, space)] = directive.substr(space + 1);
    at = end + 2;
  }
  return directives;
}

// Takes the first header with exactly this spelling. Without one the result is empty,
// directives_of makes an empty map of it, and the page test stops at its count of eight.
std::string policy_header(const framework::AssetResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Security-Policy") return value;
  }
  return {};
}
#endif

// The eight directives every page carries, with this deployment's workspace domains, code host and
// update host written in.
framework::CspDirectives expected_directives() {
  // The expectations are compared as whole strings, so the domains must appear in this index order
  // in every directive.
  const std::string p(kWorkspaceDomains[0]);
  const std::string s(kWorkspaceDomains[1]);
  const std::string https = "https://*." + p + " https://*." + s;
  // The update manifest host's origin for each deployment's manifest address.
  const std::map<std::string, std::string> update_origin{
      {"https://releases.wexlor.com/latest.json", "https://releases.wexlor.com"},
      {"http://127.0.0.1:8793/latest.json", "http://127.0.0.1:8793"},
  };
  // The lookup goes by the manifest address compiled into this build, so a deployment with another
  // address needs its own row in the map above.
  const auto update_host = update_origin.find(std::string(wexlor::config::kUpdateEndpoint));
  if (update_host == update_origin.end()) {
    // ADD_FAILURE is used because the ASSERT macros only work in functions returning void. The
    // empty result tells the caller to stop, which is why both callers assert that it is not
    // empty.
    ADD_FAILURE() << "no expectation for the update endpoint " << wexlor::config::kUpdateEndpoint
                  << " of this deployment";
    return {};
  }
  return {
      {"style-src", "'self' 'unsafe-inline' " + https},
      {"img-src", "'self' asset: data: " + https},
      {"font-src", "'self' " + https},
      {"script-src", "'self' " + https},
      {"media-src", "'self' " + https},
      {"connect-src", "'self' ipc: http://bridge.localhost " + std::string(wexlor::config::kCodeHostOrigin) +
                          " asset: " + https + " " + update_host->second + " wss://*." + p + " wss://*." + s},
      {"default-src", "'self' customprotocol: asset: " + https},
      {"frame-src", "'self' " + https},
  };
}

TEST(Csp, ListsTheEightDirectivesWithTheWorkspaceSources) {
  const framework::CspDirectives expected = expected_directives();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(wexlor::config::content_security_policy(), expected);
  // The origin keeps scheme, host and an explicit port, and drops the path and the query.
  EXPECT_EQ(wexlor::config::origin_of("https://releases.example.com:8443/a/latest.json?x"),
            "https://releases.example.com:8443");
}

#ifdef WEXLOR_HAS_PAGES

// The H in each pattern stands for the eight-character content hash that the build puts in a file
// name, so the test survives a change of content but not a new, missing or renamed module.
TEST(BuiltPages, HoldTheShellsAndModulesWithContentHashes) {
  const auto& table = wexlor::config::page_assets();
  const std::vector<std::string> patterns = {"/SettingsContext-H.js",
                                             "/createLucideIcon-H.js",
                                             "/globals-H.css",
                                             "/globals-H.js",
                                             "/index-H.js",
                                             "/main-H.js",
                                             "/onboarding-H.js",
                                             "/pill-H.js",
                                             "/toast-H.js"};
  std::vector<std::string> keys;
  for (const auto& asset : table.assets) keys.emplace_back(asset.key);
  std::vector<std::string> expected_shells = {"/index.html", "/onboarding.html", "/pill.html", "/toast.html"};
  // Nine patterns and four shells make 13 keys. Together with the checks below, which find each
  // expected name, this rules out an extra asset.
  ASSERT_EQ(keys.size(), patterns.size() + expected_shells.size());
  for (const auto& shell : expected_shells) EXPECT_TRUE(table.get(shell).has_value()) << shell;
  for (const auto& pattern : patterns) {
    // Every capital H is replaced, so a module name with another H in it would break its pattern.
    // "/pill-H.js" ends up as "/assets/pill-[A-Za-z0-9_-]{8}\.js" once the next line has escaped
    // the dot.
    std::string re = "/assets" + std::regex_replace(pattern, std::regex("H"), "[A-Za-z0-9_-]{8}");
    re = std::regex_replace(re, std::regex("\\."), "\\.");
    // Exactly one match is wanted: two copies of a module with different hashes fail here just as
    // a missing one does.
    EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                            [&](const std::string& k) { return std::regex_match(k, std::regex(re)); }),
              1)
        << pattern;
  }

  // One global digest per script module, computed from the bytes that are served.
  std::vector<std::string> module_digests;
  // The digests are collected in the table's own order, and the vectors are compared element by
  // element below, so global_hashes must list the scripts in the same order as the assets.
  for (const auto& key : keys) {
    if (key.ends_with(".js")) module_digests.push_back(sha256_source(*table.get(key)));
  }
  std::vector<std::string> stored;
  for (const auto& hash : table.global_hashes) stored.emplace_back(hash.source);
  // Eight of the nine patterns are scripts; the ninth is the stylesheet, which gets no global
  // digest.
  EXPECT_EQ(module_digests.size(), 8U);
  EXPECT_EQ(stored, module_digests);
  EXPECT_FALSE(wexlor::config::page_interface_script().empty());
}

TEST(BuiltPages, CarryThePolicyOfEachPage) {
  const auto context = wexlor::config::build_context(wexlor::commands::table::own_command_names());
  const auto configured = expected_directives();
  ASSERT_FALSE(configured.empty());
  std::string script_src =
      "'self' https://*." + std::string(kWorkspaceDomains[0]) + " https://*." + std::string(kWorkspaceDomains[1]);
  // Each digest is appended after a space in table order. The served directive is compared as one
  // string, so the same digests in another order would fail.
  for (const auto& hash : wexlor::config::page_assets().global_hashes) script_src += " " + std::string(hash.source);
  script_src += " " + sha256_source("");  // the shells' module script elements are empty

  struct Case {
    std::string page;
    bool style_nonce;
  };
  for (const auto& c : std::vector<Case>{
           {"index.html", false}, {"onboarding.html", false}, {"pill.html", true}, {"toast.html", true}}) {
    SCOPED_TRACE(c.page);
    const auto response = context.assets("wexlor://localhost/" + c.page);
    ASSERT_EQ(response.status, 200);
    // The map is not const because operator[] is used on it below. A missing directive reads as an
    // empty string there and so fails its comparison instead of throwing.
    auto directives = directives_of(policy_header(response));
    ASSERT_EQ(directives.size(), 8U);
    EXPECT_EQ(directives["script-src"], script_src);
    for (const auto& [name, sources] : configured) {
      // script-src was compared above with its digests, which the configured text does not have.
      if (name == "script-src") continue;
      if (name == "style-src" && c.style_nonce) {
        std::smatch nonce;
        // The nonce is read out of the served body, since its value is not known beforehand. The
        // header has to name the same one, or the browser would not accept the style element by
        // it.
        ASSERT_TRUE(std::regex_search(response.body, nonce, std::regex("<style nonce=\"([0-9]+)\">")));
        EXPECT_EQ(directives[name], sources + " 'nonce-" + nonce[1].str() + "'");
      } else {
        // This branch also covers style-src of index.html and onboarding.html, which must be
        // served without any nonce.
        EXPECT_EQ(directives[name], sources) << name;
      }
    }
    // The stored shells hold placeholders such as __WEXLOR_STYLE_NONCE__; none may be left in a
    // body that is served.
    EXPECT_EQ(response.body.find("__WEXLOR_"), std::string::npos);
  }
}

// Each shell names its title and the shared modules it needs as preload hints; the panels'
// shells are transparent.
TEST(BuiltPages, ShellsCarryTheirTitlesAndPreloadTheirModules) {
  const auto& table = wexlor::config::page_assets();
  struct Shell {
    std::string key;
    std::string title;
    std::vector<std::string> preloads;  // module names, in any order
    bool transparent;
  };
  const std::vector<Shell> shells = {
      {"/index.html", "Wexlor", {"globals", "createLucideIcon", "index", "SettingsContext"}, false},
      {"/onboarding.html", "Wexlor Setup", {"globals", "createLucideIcon", "index", "SettingsContext"}, false},
      {"/pill.html", "Wexlor Recording", {"globals", "SettingsContext"}, true},
      {"/toast.html", "Wexlor Feedback", {"globals", "createLucideIcon"}, true},
  };
  // The name group has no dash in its set, so it ends at the dash before the hash even if the hash
  // contains one: "/assets/globals-Ab12_-9z.js" gives "globals". [^>]* keeps the match inside one
  // tag.
  const std::regex preload(R"re(<link rel="modulepreload"[^>]* href="/assets/([A-Za-z]+)-[A-Za-z0-9_-]{8}\.js")re");
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.key);
    const auto body = table.get(shell.key);
    ASSERT_TRUE(body.has_value());
    const std::string& html = *body;
    EXPECT_NE(html.find("<title>" + shell.title + "</title>"), std::string::npos);
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), preload); it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1].str());
    }
    // Both lists are sorted because the order of the hints does not matter. Duplicates stay in, so
    // a module preloaded twice fails.
    std::sort(names.begin(), names.end());
    auto expected = shell.preloads;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // Comparing with the flag checks both ways: the panels must have the class and the two window
    // pages must not.
    EXPECT_EQ(html.find("<body class=\"bg-transparent\">") != std::string::npos, shell.transparent);
    const std::regex transparent_style(
        R"re(<style nonce="__WEXLOR_STYLE_NONCE__">html,body,#root\{[^}]*background-color:(transparent|#0000)!important)re");
    // The shell comes straight from the table here, not through the context, so its nonce
    // placeholder is still in place.
    EXPECT_EQ(std::regex_search(html, transparent_style), shell.transparent);
  }
  // The loop has already asserted that this shell exists, and a failed ASSERT leaves the test, so
  // the optional holds a value here.
  const auto index = table.get("/index.html");
  EXPECT_NE(index->find("<div id=\"portal-root\"></div>"), std::string::npos);
}

#endif

}  // namespace page_policy_test
