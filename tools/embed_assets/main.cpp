// Writes a C++ source holding the built pages folder as a Brotli-compressed table keyed by
// request path, the content-security-policy digests of every script module (applied to every
// page) and, per HTML page, the digests of its inline script elements.
//
//   wexlor_embed_assets --out <file.cpp> [--dist <folder>] [--script <name>=<file>]...
//
// Without --dist the table is empty (builds that skip the page build). Each --script becomes a
// plain text constant (framework scripts injected into pages); an empty file name gives an
// empty text.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset {
  std::string key;
  std::string bytes;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t out_size = out.size();
  if (out.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                            bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &out_size,
                                            reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

// A hash source of the content-security policy: 'sha256-<base64>'.
std::string csp_sha256(std::string_view content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// The text of every <script> element, in document order. The built shells are our own markup, so
// a plain scan is enough; a comment holding "<script" would be counted too, which only adds a
// harmless digest.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> scripts;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    const auto open_end = html.find('>', at);
    if (open_end == std::string::npos) break;
    const auto close = html.find("</script>", open_end);
    if (close == std::string::npos) break;
    scripts.push_back(html.substr(open_end + 1, close - open_end - 1));
    at = close;
  }
  return scripts;
}

std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out += escaped;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "alignas(8) constexpr unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n   ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) out << "0";
  out << "\n};\n";
}

void usage() { std::cerr << "usage: wexlor_embed_assets --out <file.cpp> [--dist <folder>] [--script name=file]...\n"; }

}  // namespace

int main(int argc, char** argv) {
  fs::path out_path;
  std::optional<fs::path> dist;
  std::vector<std::pair<std::string, fs::path>> scripts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--out") {
      out_path = value;
    } else if (arg == "--dist") {
      dist = value;
    } else if (arg == "--script") {
      const auto eq = value.find('=');
      if (eq == std::string::npos) {
        usage();
        return 2;
      }
      scripts.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      usage();
      return 2;
    }
  }
  if (out_path.empty()) {
    usage();
    return 2;
  }
  if (sodium_init() < 0) {
    std::cerr << "wexlor_embed_assets: libsodium failed to initialise\n";
    return 1;
  }

  try {
    std::vector<Asset> assets;
    if (dist) {
      for (const auto& entry : fs::recursive_directory_iterator(*dist)) {
        if (!entry.is_regular_file()) continue;
        assets.push_back({"/" + fs::relative(entry.path(), *dist).generic_string(), read_file(entry.path())});
      }
      if (assets.empty()) throw std::runtime_error("no built pages in " + dist->string());
    }
    // Sorted keys let the server binary-search without allocating; they also fix the order of
    // the global digest list.
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

    std::ostringstream out;
    out << "// Generated by wexlor_embed_assets from the built pages. Do not edit.\n"
           "#include \"config/page_assets.hpp\"\n\n"
           "namespace {\n\n"
           "using framework::CspHash;\nusing framework::CspHashKind;\n\n";
    for (std::size_t i = 0; i < assets.size(); ++i)
      write_bytes(out, "kAsset" + std::to_string(i), compress(assets[i].bytes));

    out << "\nconstexpr framework::EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < assets.size(); ++i) {
      out << "    {" << cpp_string(assets[i].key) << ", kAsset" << i << ", sizeof kAsset" << i << "},\n";
    }
    if (assets.empty()) out << "    {\"\", nullptr, 0},\n";
    out << "};\n\nconstexpr CspHash kGlobalHashes[] = {\n";
    std::size_t global_count = 0;
    for (const auto& asset : assets) {
      if (!asset.key.ends_with(".js")) continue;
      out << "    {CspHashKind::Script, " << cpp_string(csp_sha256(asset.bytes)) << "},\n";
      ++global_count;
    }
    if (global_count == 0) out << "    {CspHashKind::Script, \"\"},\n";
    out << "};\n\n";

    std::vector<std::pair<std::string, std::size_t>> pages;  // key, digest count
    for (const auto& asset : assets) {
      if (!asset.key.ends_with(".html")) continue;
      std::vector<std::string> digests;
      for (const auto& script : inline_scripts(asset.bytes)) {
        auto digest = csp_sha256(script);
        if (std::find(digests.begin(), digests.end(), digest) == digests.end()) digests.push_back(std::move(digest));
      }
      if (digests.empty()) continue;
      out << "constexpr CspHash kPage" << pages.size() << "[] = {\n";
      for (const auto& digest : digests) out << "    {CspHashKind::Script, " << cpp_string(digest) << "},\n";
      out << "};\n";
      pages.emplace_back(asset.key, digests.size());
    }
    out << "\nconstexpr framework::PageHashes kPages[] = {\n";
    for (std::size_t i = 0; i < pages.size(); ++i)
      out << "    {" << cpp_string(pages[i].first) << ", kPage" << i << "},\n";
    if (pages.empty()) out << "    {\"\", {}},\n";
    out << "};\n\n}  // namespace\n\nnamespace wexlor::config {\n\n"
           "const framework::AssetTable& page_assets() {\n"
           "  static const framework::AssetTable table{\n"
        << "      std::span(kAssets, " << assets.size() << "), std::span(kGlobalHashes, " << global_count
        << "), std::span(kPages, " << pages.size() << ")};\n"
        << "  return table;\n}\n\n";

    for (const auto& [name, path] : scripts) {
      const std::string text = path.empty() ? std::string() : read_file(path);
      out << "std::string_view " << name << "() {\n  static constexpr char text[] =";
      // Long literals are split so no single token exceeds compiler limits.
      for (std::size_t at = 0; at < text.size(); at += 4096) out << "\n      " << cpp_string(text.substr(at, 4096));
      if (text.empty()) out << " \"\"";
      out << ";\n  return {text, sizeof text - 1};\n}\n\n";
    }
    out << "}  // namespace wexlor::config\n";

    // Only replace the file when it changed, so an unchanged page build recompiles nothing.
    const std::string generated = out.str();
    std::error_code ignored;
    if (fs::exists(out_path, ignored) && read_file(out_path) == generated) return 0;
    fs::create_directories(out_path.parent_path());
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << generated;
    if (!file) throw std::runtime_error("cannot write " + out_path.string());
  } catch (const std::exception& error) {
    std::cerr << "wexlor_embed_assets: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
