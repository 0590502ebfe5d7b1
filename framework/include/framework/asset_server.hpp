#pragma once
// The compiled-in page assets and the page scheme that serves them, with the content-security
// policy added to every HTML response.
//
// Thread affinity: everything here may be called from any thread; the table and the configured
// policy are read-only, and every response works on its own copies.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/assets.hpp"

namespace framework {

enum class CspHashKind { Script, Style };

// A policy hash source as written in the header: "'sha256-<base64>'".
struct CspHash {
  CspHashKind kind = CspHashKind::Script;
  std::string_view source;
};

// One file of the built pages: its request path ("/index.html") and Brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

struct PageHashes {
  std::string_view key;
  std::span<const CspHash> hashes;
};

// The table as the build-time embedder writes it: both spans of keyed records sorted by key.
struct AssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const CspHash> global_hashes;  // one per script module, applied to every page
  std::span<const PageHashes> page_hashes;

  // The decompressed file, or nothing when the key is absent or its bytes do not decompress.
  std::optional<std::string> get(std::string_view key) const;
  // The global hashes in stored order, then the page's own.
  std::vector<CspHash> hashes_for(std::string_view key) const;
};

// Placeholders the built pages carry where the framework writes a fresh nonce per response, as
// the value of a nonce attribute: <style nonce="__WEXLOR_STYLE_NONCE__">.
inline constexpr std::string_view kScriptNoncePlaceholder = "__WEXLOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__WEXLOR_STYLE_NONCE__";

// Directive name → its sources as one space-separated text, in configuration order.
using CspDirectives = std::vector<std::pair<std::string, std::string>>;

struct PagePolicy {
  std::string body;    // the page with every placeholder replaced
  std::string header;  // the "Content-Security-Policy" value
};

// A fresh nonce: eight random bytes read as a native-endian 64-bit number, in decimal. Ends the
// process (a panic with "failed to get random bytes") when no randomness is available.
std::string make_nonce();

// Copies the directives, replaces the placeholders in body with fresh nonces and adds the nonces
// and hashes to "script-src" / "style-src".
PagePolicy apply_page_policy(const CspDirectives& directives, std::string body, std::span<const CspHash> hashes);

// The page scheme's handler for a table. An empty directive list sends no policy header.
AssetServer make_asset_server(const AssetTable& table, CspDirectives directives);

// The request path the handler looks up for a page-scheme address (the text after the scheme
// and host, query and fragment cut, one trailing "/" dropped, percent-decoded).
std::string asset_request_path(std::string_view uri);

}  // namespace framework
