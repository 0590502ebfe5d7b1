/*
 * Serves embedded, Brotli-compressed files to pages. The function that make_asset_server returns
 * turns a request address into a path, tries a short list of keys in the AssetTable and unpacks
 * the first one found. HTML also goes through apply_page_policy, which writes fresh nonces into
 * the body and builds the header that names them, so that body and header belong together. The
 * content type comes from the body's leading bytes, helped by the file extension where the bytes
 * show no more than plain text. Lookups are binary searches, so the table's assets and page hashes
 * must be sorted by key.
 */
#include "framework/asset_server.hpp"

#include <brotli/decode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

#include "framework/panic.hpp"
#include "framework/text.hpp"

namespace framework {

namespace {

// Frees the decoder on each way out of decompress, the failing ones included.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using DecoderPtr = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// Unpacks one complete Brotli stream in steps of 64 KiB, since the unpacked size is not known
// beforehand. Damaged data, a stream that is cut short and bytes left over after its end all give
// nullopt.
std::optional<std::string> decompress(const unsigned char* data, std::size_t size) {
  DecoderPtr decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  const std::uint8_t* next_in = data;
  std::size_t available_in = size;
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder lowers available_out by what it wrote, so the difference is the number of new
    // bytes: with 65000 of 65536 left, 536 are appended.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    // The decoder has advanced next_in and available_in itself, so the next round goes on from
    // there with an emptied chunk.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends before the stream does
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". Incomplete or malformed escapes
// such as "%4" and "%zz" stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A. The two digits are skipped here and the
        // percent sign by the loop.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  // Decoded bytes need not form valid UTF-8, so the repair has to come after decoding.
  return lossy_utf8(out);
}

// Only the text is lowered, and only its ASCII letters; the prefix must be given in lower case.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// Recognises a type from the body's leading bytes. "text/plain" means only that no binary byte was
// seen; an empty answer means nothing was recognised.
std::string sniff(std::string_view body) {
  // Signatures that contain a zero byte carry an explicit length. As plain literals they would end
  // at the first zero, and the resulting empty signature would match every body.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kBinary = {{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"%PDF-", "application/pdf"},
      {std::string_view("\0\0\1\0", 4), "image/x-icon"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {std::string_view("\0asm", 4), "application/wasm"},
      {"BM", "image/bmp"},
  }};
  for (const auto& [signature, type] : kBinary) {
    if (body.starts_with(signature)) return std::string(type);
  }
  // RIFF is a container shared by several formats. Bytes 4 to 7 hold its size, so the format name
  // is read from byte 8.
  if (body.size() >= 12 && body.substr(0, 4) == "RIFF" && body.substr(8, 4) == "WEBP") return "image/webp";

  // A byte order mark and leading white space are skipped for the markup tests only; the binary
  // test further down looks at the body from its start.
  std::string_view rest = body;
  if (rest.starts_with("\xef\xbb\xbf")) rest.remove_prefix(3);
  while (!rest.empty() &&
         (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r' || rest[0] == '\f')) {
    rest.remove_prefix(1);
  }
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!doctype html", "<html",  "<head", "<script", "<iframe", "<h1", "<div", "<font", "<table", "<a",
      "<style",         "<title", "<b",    "<body",   "<br",     "<p",  "<!--"};
  for (const auto tag : kHtmlTags) {
    // A tag counts only when a space or ">" follows it. For "<br>" the entry "<b" fails on the "r"
    // and the search goes on to "<br". A body that ends right after the tag does not count.
    if (!starts_with_ci(rest, tag) || rest.size() == tag.size()) continue;
    const char after = rest[tag.size()];
    if (after == ' ' || after == '>') return "text/html";
  }
  if (rest.starts_with("<?xml")) return "text/xml";

  // Only the first 512 bytes are examined. Bytes from 0x80 up do not count as binary, so UTF-8
  // text stays text, and an empty body comes out as "text/plain".
  const auto head = body.substr(0, 512);
  const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f' && u != 0x1b;
  });
  return binary ? std::string() : std::string("text/plain");
}

std::string type_from_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  const auto ext = path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
  }};
  // The comparison is case-sensitive, so "PNG" is not recognised by its extension.
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return {};
}

// A type recognised from the bytes wins over the name. Style sheets and scripts look like plain
// text, so there the extension decides, as it does for unrecognised binary data. If the extension
// is unknown too, the result is "text/plain" or "application/octet-stream".
std::string content_type(std::string_view body, std::string_view requested_path) {
  auto sniffed = sniff(body);
  if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  auto by_extension = type_from_extension(requested_path);
  if (!by_extension.empty()) return by_extension;
  return sniffed.empty() ? "application/octet-stream" : sniffed;
}

std::vector<std::string> split_sources(std::string_view text) {
  std::vector<std::string> sources;
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto space = text.find(' ', at);
    const auto piece = text.substr(at, space == std::string_view::npos ? std::string_view::npos : space - at);
    // Repeated, leading and trailing spaces produce empty pieces, which are dropped here.
    if (!piece.empty()) sources.emplace_back(piece);
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return sources;
}

// One policy directive with its sources split up, so that add_sources can look for a single source
// and append others.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// Replaces every placeholder, from the start to the end of the body, each by a new nonce.
std::vector<std::string> replace_placeholders(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t at = 0;
  while ((at = body.find(placeholder, at)) != std::string::npos) {
    nonces.push_back(make_nonce());
    body.replace(at, placeholder.size(), nonces.back());
    // Steps over the nonce just written, so the search goes on behind the inserted text.
    at += nonces.back().size();
  }
  return nonces;
}

void add_sources(std::vector<Directive>& directives, std::string_view name, const std::vector<std::string>& nonces,
                 const std::vector<std::string_view>& hashes) {
  // With nothing to add, the directive stays as configured, or absent.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    it = std::prev(directives.end());
  }
  auto& sources = it->sources;
  // A new script-src or style-src replaces the fallback to default-src, so without 'self' the
  // page's own files would be blocked. With the nonce 42 and no other source the list becomes
  // 'self' 'nonce-42'.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  for (const auto hash : hashes) sources.emplace_back(hash);
}

// Gives the same status and text as App::serve does without an asset source, plus the origin
// header that successful answers carry.
AssetResponse not_found(const std::string& path) {
  AssetResponse response;
  response.status = 500;
  response.mime_type = "text/plain";
  response.headers.emplace_back("Access-Control-Allow-Origin", kPageOrigin);
  response.body = "asset not found: " + path;
  return response;
}

}  // namespace

// The search needs assets sorted by key. A missing key and data that cannot be unpacked both give
// nullopt, so the server moves on to its next candidate in either case.
std::optional<std::string> AssetTable::get(std::string_view key) const {
  const auto it = std::lower_bound(assets.begin(), assets.end(), key,
                                   [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
  if (it == assets.end() || it->key != key) return std::nullopt;
  return decompress(it->data, it->size);
}

// The global hashes apply to all pages and come first; a key without an entry of its own gets just
// those.
std::vector<CspHash> AssetTable::hashes_for(std::string_view key) const {
  std::vector<CspHash> hashes(global_hashes.begin(), global_hashes.end());
  const auto it = std::lower_bound(page_hashes.begin(), page_hashes.end(), key,
                                   [](const PageHashes& page, std::string_view k) { return page.key < k; });
  if (it != page_hashes.end() && it->key == key) hashes.insert(hashes.end(), it->hashes.begin(), it->hashes.end());
  return hashes;
}

std::string make_nonce() {
  // sodium_init() is safe to call repeatedly and from several threads; it fails only when the
  // system's entropy source cannot be opened.
  if (sodium_init() < 0) panic("failed to get random bytes");
  // 64 random bits written in decimal, so a nonce has at most 20 digits.
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return std::to_string(value);
}

PagePolicy apply_page_policy(const CspDirectives& configured, std::string body, std::span<const CspHash> hashes) {
  std::vector<Directive> directives;
  // Leaves room for the script-src and style-src that add_sources may append.
  directives.reserve(configured.size() + 2);
  for (const auto& [name, sources] : configured) directives.push_back({name, split_sources(sources)});

  std::vector<std::string_view> script_hashes;
  std::vector<std::string_view> style_hashes;
  for (const auto& hash : hashes)
    (hash.kind == CspHashKind::Script ? script_hashes : style_hashes).push_back(hash.source);

  // The placeholders are replaced while the arguments are evaluated, so these two calls change
  // body and must come before it is moved into the policy. Each nonce written to the page is
  // thereby listed in the directive for its kind.
  add_sources(directives, "script-src", replace_placeholders(body, kScriptNoncePlaceholder), script_hashes);
  add_sources(directives, "style-src", replace_placeholders(body, kStyleNoncePlaceholder), style_hashes);

  PagePolicy policy;
  for (const auto& directive : directives) {
    // Joins the directives in the form "default-src 'self'; script-src 'self' 'nonce-42'".
    if (!policy.header.empty()) policy.header += "; ";
    policy.header += directive.name;
    policy.header += ' ';
    for (std::size_t i = 0; i < directive.sources.size(); ++i) {
      if (i > 0) policy.header += ' ';
      policy.header += directive.sources[i];
    }
  }
  policy.body = std::move(body);
  return policy;
}

// An empty result stands for the root, and also for an address without "://" or with a host other
// than "localhost"; make_asset_server starts from index.html for all of these.
std::string asset_request_path(std::string_view uri) {
  // The query and fragment go first, so a slash or "@" inside them cannot be taken for part of the
  // path or authority.
  const auto cut = uri.find_first_of("?#");
  if (cut != std::string_view::npos) uri = uri.substr(0, cut);
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = uri.substr(scheme_end + 3);
  const auto path_start = rest.find('/');
  auto authority = rest.substr(0, path_start);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  if (authority != "localhost") return {};
  auto path = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  // Drops one trailing slash, so "/docs/" and "/docs" lead to the same candidates.
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoded last, so an escaped "/" or "?" cannot change how the address was split.
  return percent_decode(path);
}

AssetServer make_asset_server(const AssetTable& table, CspDirectives directives) {
  return [table, directives = std::move(directives)](const std::string& uri) {
    std::string path = asset_request_path(uri);
    if (path.empty()) {
      path = "index.html";
    } else if (path.front() == '/') {
      // The slash is taken off so that the candidates can be built from the bare path; the loop
      // puts it back, as the table's keys begin with one.
      path.erase(0, 1);
    }

    // For "about" the keys tried are "/about", "/about.html", "/about/index.html" and
    // "/index.html". The last lets a path known only to the page's own routing load the main page,
    // so not_found is reached only when index.html cannot be had either.
    const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
    std::string key;
    std::optional<std::string> body;
    for (const auto& candidate : candidates) {
      key = "/" + candidate;
      body = table.get(key);
      if (body) break;
    }
    if (!body) return not_found(path);

    AssetResponse response;
    std::optional<std::string> policy_header;
    // Tests the key that was found, not the requested path, so "about" answered by "/about.html"
    // is treated as a page. Other files keep their bytes unchanged.
    if (key.ends_with(".html")) {
      std::string text = lossy_utf8(*body);
      if (!directives.empty()) {
        const auto hashes = table.hashes_for(key);
        auto policy = apply_page_policy(directives, std::move(text), hashes);
        text = std::move(policy.body);
        policy_header = std::move(policy.header);
      }
      body = std::move(text);
    }
    // The type is read from the body, so this must come before the body is moved into the
    // response.
    response.mime_type = content_type(*body, path);
    response.body = std::move(*body);
    response.headers.emplace_back("Access-Control-Allow-Origin", kPageOrigin);
    if (policy_header) response.headers.emplace_back("Content-Security-Policy", std::move(*policy_header));
    return response;
  };
}

}  // namespace framework
