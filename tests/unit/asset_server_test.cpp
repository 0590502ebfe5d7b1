/*
 * Runs the asset server on a small in-memory table of compressed files and compares its responses
 * with the content that went in. A fixture compresses the files and lends their bytes to the
 * table, make_asset_server turns the table and the configured directives into a callable, and the
 * tests call it with addresses. They cover the fallbacks for missing names, the type and policy of
 * the answer, and the error when no fallback is left. The page policy and the nonce generator are
 * also tested directly, without a server.
 */
#include "framework/asset_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace asset_server_test {

using framework::AssetResponse;
using framework::CspHash;
using framework::CspHashKind;

// A valid Brotli stream made of stored (uncompressed) meta-blocks, so fixtures need no encoder.
std::vector<unsigned char> brotli_stored(const std::string& data) {
  // Fields are packed lowest bit first, with bits and count holding the unfinished byte. For "AB"
  // the header is one window bit, one not-last bit, two size bits, sixteen bits of length minus
  // one and the stored bit, 21 in all. Padded to three bytes it reads 10 00 10, followed by 41 42
  // and the closing 03. Empty input skips the loop and gives the single byte 06.
  std::vector<unsigned char> out;
  std::uint32_t bits = 0;
  int count = 0;
  auto put = [&](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      bits |= ((value >> i) & 1U) << count;
      if (++count == 8) {
        out.push_back(static_cast<unsigned char>(bits));
        bits = 0;
        count = 0;
      }
    }
  };
  // Stored data begins on a byte boundary and is appended straight to out, past the bit buffer.
  // Without the padding the pending header bits would come out after the data. On a boundary
  // nothing is added, because a full zero byte would corrupt the stream.
  auto align = [&] {
    if (count > 0) put(0, 8 - count);
  };
  put(0, 1);  // window of 2^16 bytes
  // 65536 is the most a block can hold here, since its length minus one, 65535, just fills sixteen
  // bits. The loop condition keeps length at 1 or more, so the subtraction cannot wrap.
  for (std::size_t at = 0; at < data.size(); at += 65536) {
    const auto length = std::min<std::size_t>(65536, data.size() - at);
    put(0, 1);  // not last
    put(0, 2);  // four length nibbles
    put(static_cast<std::uint32_t>(length - 1), 16);
    put(1, 1);  // stored
    align();
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
               data.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  // A stored block cannot itself be marked as last, so the stream needs this empty block to end
  // it.
  put(1, 1);  // last
  put(1, 1);  // and empty
  align();
  return out;
}

// Without a nonce marker this page has the same body and policy on each load, so it can be
// compared whole.
const char* const kIndex =
    "<!doctype html><html><head><script type=\"module\" src=\"/assets/main.js\"></script></head></html>";
const char* const kOnboarding = "<!DOCTYPE html><html><title>onboarding</title></html>";
// The marker in the style tag is replaced with a fresh nonce when the page is served, so tests
// match this body by pattern.
const char* const kPill = "<!doctype html><style nonce=\"__WEXLOR_STYLE_NONCE__\">body{}</style><p>pill</p>";
const char* const kDocs = "<html><p>docs</p></html>";
const char* const kScript = "console.log('main')";
const char* const kCafe = "export const cafe = 1;";
const char* const kCss = "body { margin: 0 }";
// The lengths are given because the second part starts with zero bytes; built from a plain C
// string it would be empty.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);

// These digests go into the policy of HTML pages, in this order and ahead of the page's own.
constexpr CspHash kGlobal[] = {{CspHashKind::Script, "'sha256-global-one'"},
                               {CspHashKind::Script, "'sha256-global-two'"}};
constexpr CspHash kIndexOwn[] = {{CspHashKind::Script, "'sha256-index-own'"}};
constexpr CspHash kOnboardingOwn[] = {{CspHashKind::Script, "'sha256-onboarding-own'"}};
constexpr CspHash kPillOwn[] = {{CspHashKind::Script, "'sha256-pill-own'"}};

// Owns the compressed bytes the table's spans point into.
struct Fixture {
  // assets points into these buffers, so the list must not change once assets is filled. A copied
  // Fixture would still point into the original.
  std::vector<std::pair<std::string, std::vector<unsigned char>>> files;
  std::vector<framework::EmbeddedAsset> assets;
  // /docs/index.html is left out on purpose of this list's coverage: a page without an entry gets
  // the global digests only.
  std::vector<framework::PageHashes> pages = {
      {"/index.html", kIndexOwn}, {"/onboarding.html", kOnboardingOwn}, {"/pill.html", kPillOwn}};

  // Leaving out /index.html takes away the last fallback, which is the only way to reach the
  // not-found answer.
  explicit Fixture(bool with_index) {
    auto add = [&](std::string key, const std::string& content) {
      files.emplace_back(std::move(key), brotli_stored(content));
    };
    if (with_index) add("/index.html", kIndex);
    add("/onboarding.html", kOnboarding);
    add("/pill.html", kPill);
    add("/docs/index.html", kDocs);
    add("/assets/main.js", kScript);
    add("/assets/app.css", kCss);
    add("/caf\xc3\xa9.js", kCafe);
    add("/icon.png", kPng);
    // Added without brotli_stored, because these bytes must fail to decompress.
    files.emplace_back("/broken.html", std::vector<unsigned char>{0x1b, 0x4a, 0x03, 0x00, 0xde, 0xad});
    // Sorting comes after the last insertion and before the pointers are taken, as either step
    // could move the keys and buffers. The table is then in byte order of its keys.
    std::sort(files.begin(), files.end());
    for (const auto& [key, bytes] : files) assets.push_back({key, bytes.data(), bytes.size()});
  }
  // The result only views this fixture's vectors, so the fixture has to stay alive while the table
  // is in use.
  framework::AssetTable table() const { return {assets, kGlobal, pages}; }
};

const framework::CspDirectives kDirectives = {{"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};

// The name is compared exactly, including case. The marker for a missing header keeps it distinct
// from a header with an empty value.
std::string header(const AssetResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

// The space before own is there even when own is empty, so the caller has to trim it in that case.
std::string script_src_for(const std::string& own) {
  return "script-src 'self' 'sha256-global-one' 'sha256-global-two' " + own;
}

TEST(AssetServer, ResolvesRequestsThroughTheFallbacks) {
  const Fixture fixture(true);
  const auto serve = framework::make_asset_server(fixture.table(), kDirectives);
  const std::string index_policy = script_src_for("'sha256-index-own'") + "; style-src 'self' 'unsafe-inline'";
  const std::string onboarding_policy =
      script_src_for("'sha256-onboarding-own'") + "; style-src 'self' 'unsafe-inline'";
  const std::string no_policy = "<absent>";
  // Cuts the trailing space that an empty own digest leaves, giving the policy of a page that has
  // only the global digests.
  const std::string global_only =
      script_src_for("").substr(0, script_src_for("").size() - 1) + "; style-src 'self' 'unsafe-inline'";

  struct Case {
    std::string uri;
    std::string body;
    std::string mime;
    std::string policy;
  };
  // An address without an extension can reach a page in two ways: /onboarding finds
  // /onboarding.html, and /docs finds /docs/index.html. Query and fragment are dropped before the
  // lookup, and percent escapes are decoded, so caf%C3%A9.js matches the key with the bytes c3 a9.
  const std::vector<Case> cases = {
      {"wexlor://localhost", kIndex, "text/html", index_policy},
      {"wexlor://localhost/", kIndex, "text/html", index_policy},
      {"wexlor://localhost/onboarding", kOnboarding, "text/html", onboarding_policy},
      {"wexlor://localhost/onboarding.html?step=2", kOnboarding, "text/html", onboarding_policy},
      {"wexlor://localhost/onboarding.html#done", kOnboarding, "text/html", onboarding_policy},
      {"wexlor://localhost/onboarding?step=2#x", kOnboarding, "text/html", onboarding_policy},
      {"wexlor://localhost/index.html/", kIndex, "text/html", index_policy},
      // A missing file gets the dashboard shell, typed by its content, not by the asked-for name.
      {"wexlor://localhost/missing.js", kIndex, "text/html", index_policy},
      {"wexlor://localhost/docs", kDocs, "text/html", global_only},
      {"wexlor://localhost/caf%C3%A9.js", kCafe, "text/javascript", no_policy},
      {"wexlor://localhost/assets/main.js", kScript, "text/javascript", no_policy},
      {"wexlor://localhost/assets/app.css", kCss, "text/css", no_policy},
      {"wexlor://localhost/icon.png", kPng, "image/png", no_policy},
      // Undecodable bytes count as absent, so the lookup moves on to the last fallback.
      {"wexlor://localhost/broken.html", kIndex, "text/html", index_policy},
      {"wexlor://localhost/broken", kIndex, "text/html", index_policy},
      // Lookups compare whole keys, case-sensitively.
      {"wexlor://localhost/Onboarding.html", kIndex, "text/html", index_policy},
      // Only the host localhost serves the table.
      {"wexlor://elsewhere/onboarding.html", kIndex, "text/html", index_policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto response = serve(c.uri);
    // The status is 200 for the fallback too, so a caller cannot tell from it that missing.js was
    // absent.
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.mime_type, c.mime);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "wexlor://localhost");
    EXPECT_EQ(header(response, "Content-Security-Policy"), c.policy);
  }
}

TEST(AssetServer, AnswersMissingAssetsWithTheDecodedPath) {
  const Fixture fixture(false);  // no index.html, so the last fallback fails too
  const auto serve = framework::make_asset_server(fixture.table(), kDirectives);
  struct Case {
    std::string uri;
    std::string body;
  };
  // The message shows the path without its leading slash and query, and the bare root as
  // index.html. The byte FF is not valid UTF-8 and becomes the replacement character ef bf bd. The
  // literal is split after it because the b of "byte" is a hexadecimal digit and would be read
  // into the escape.
  const std::vector<Case> cases = {
      {"wexlor://localhost/missing.js", "asset not found: missing.js"},
      {"wexlor://localhost/a%20b/c.js?x=1", "asset not found: a b/c.js"},
      {"wexlor://localhost/", "asset not found: index.html"},
      {"wexlor://localhost/bad%FFbyte",
       "asset not found: bad\xef\xbf\xbd"
       "byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto response = serve(c.uri);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.mime_type, "text/plain");
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(header(response, "Access-Control-Allow-Origin"), "wexlor://localhost");
    EXPECT_EQ(header(response, "Content-Security-Policy"), "<absent>");
  }
}

TEST(AssetServer, GivesEveryPillLoadItsOwnNonceAndTheSameDigests) {
  const Fixture fixture(true);
  const auto serve = framework::make_asset_server(fixture.table(), kDirectives);
  const std::regex body_nonce(R"re(<style nonce="([0-9]+)">)re");
  // The end anchor requires the nonce to be the last source of the last directive, after the
  // configured ones.
  const std::regex header_nonce(R"re(style-src 'self' 'unsafe-inline' 'nonce-([0-9]+)'$)re");

  std::set<std::string> nonces;
  for (int load = 0; load < 2; ++load) {
    const auto response = serve("wexlor://localhost/pill.html");
    const auto policy = header(response, "Content-Security-Policy");
    std::smatch in_body;
    std::smatch in_header;
    ASSERT_TRUE(std::regex_search(response.body, in_body, body_nonce)) << response.body;
    ASSERT_TRUE(std::regex_search(policy, in_header, header_nonce)) << policy;
    // A browser accepts the nonce only if the tag and the header agree, so both must come from the
    // same load.
    EXPECT_EQ(in_body[1].str(), in_header[1].str());
    EXPECT_EQ(response.body.find("__WEXLOR_STYLE_NONCE__"), std::string::npos);
    // The text up to the first semicolon is the script-src directive. A style nonce must leave it
    // untouched.
    EXPECT_EQ(policy.substr(0, policy.find(';')), script_src_for("'sha256-pill-own'"));
    nonces.insert(in_body[1].str());
  }
  // A nonce reused on the second load would leave only one entry in the set.
  EXPECT_EQ(nonces.size(), 2U);

  // A page without markers gets no nonce, so two loads give identical headers.
  EXPECT_EQ(serve("wexlor://localhost/index.html").headers, serve("wexlor://localhost/index.html").headers);
}

TEST(PagePolicy, AddsNoncesAndHashesToTheRightDirectives) {
  const CspHash script{CspHashKind::Script, "'sha256-s'"};
  const CspHash style{CspHashKind::Style, "'sha256-y'"};
  struct Case {
    std::string name;
    framework::CspDirectives directives;
    std::string body;
    std::vector<CspHash> hashes;
    std::string expected;  // '#' stands for the next nonce of the body, in order
  };
  // The first row shows that runs of spaces shrink to one and that 'self' is not added when there
  // is nothing to add. Once a nonce or digest is added, 'self' comes in too unless it is already
  // there, followed by the nonces and then the digests.
  const std::vector<Case> cases = {
      {"nothing to add leaves the policy as configured",
       {{"default-src", "'self'  data:"}, {"script-src", "https://a"}},
       "<p></p>",
       {},
       "default-src 'self' data:; script-src https://a"},
      {"hashes go after the sources, with 'self' added",
       {{"script-src", "https://a"}, {"style-src", "'self'"}},
       "",
       {script, style},
       "script-src https://a 'self' 'sha256-s'; style-src 'self' 'sha256-y'"},
      {"an absent directive is created at the end",
       {{"img-src", "data:"}},
       "",
       {script},
       "img-src data:; script-src 'self' 'sha256-s'"},
      {"script nonces in body order, before the hashes",
       {{"script-src", "'self'"}},
       "<script nonce=\"__WEXLOR_SCRIPT_NONCE__\"></script><script nonce=\"__WEXLOR_SCRIPT_NONCE__\"></script>",
       {script},
       "script-src 'self' 'nonce-#' 'nonce-#' 'sha256-s'"},
      {"style nonces go to style-src only",
       {{"script-src", "'self'"}, {"style-src", "'unsafe-inline'"}},
       "<style nonce=\"__WEXLOR_STYLE_NONCE__\"></style>",
       {},
       "script-src 'self'; style-src 'unsafe-inline' 'self' 'nonce-#'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = framework::apply_page_policy(c.directives, c.body, c.hashes);
    std::vector<std::string> body_nonces;
    // Only digits match, so a marker left in the body is not collected and the count check below
    // fails.
    const std::regex nonce_attribute(R"re(nonce="([0-9]+)")re");
    for (std::sregex_iterator it(policy.body.begin(), policy.body.end(), nonce_attribute), end; it != end; ++it) {
      body_nonces.push_back((*it)[1].str());
    }
    std::string expected;
    std::size_t next = 0;
    // Nonces differ on each run, so the expected header is put together from those found in the
    // body. With two markers, the first '#' becomes the first nonce and the second '#' the second,
    // which also checks their order.
    for (const char ch : c.expected) {
      if (ch == '#') {
        ASSERT_LT(next, body_nonces.size());
        expected += body_nonces[next++];
      } else {
        expected += ch;
      }
    }
    // Fails if the body holds a nonce that the expected header does not use.
    EXPECT_EQ(next, body_nonces.size());
    EXPECT_EQ(policy.header, expected);
    // Two markers in one body must get separate nonces, not one value repeated.
    if (body_nonces.size() == 2) {
      EXPECT_NE(body_nonces[0], body_nonces[1]);
    }
  }
}

TEST(PagePolicy, NoncesAreDecimalWithoutLeadingZeros) {
  // Allows a lone 0 or up to twenty digits, the length of the largest unsigned 64-bit number,
  // 18446744073709551615.
  const std::regex decimal("0|[1-9][0-9]{0,19}");
  // The value changes from call to call, so one draw could pass by chance; fifty make a stray
  // format more likely to show.
  for (int i = 0; i < 50; ++i) {
    const auto nonce = framework::make_nonce();
    EXPECT_TRUE(std::regex_match(nonce, decimal)) << nonce;
  }
}

}  // namespace asset_server_test
