// The page scheme's lookup. Property: whatever the address, the answer is either one of the
// table's own files, byte for byte, or "not found": no path reaches anything outside the table.

#include <brotli/encode.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "framework/asset_server.hpp"

namespace {

// Serves a small Brotli-compressed table through the asset server and compares each 200 answer
// with the plain texts. `compressed` owns the bytes that `assets` points into, so it must outlive
// them and stay unchanged once `assets` is filled; `bodies` keeps the uncompressed texts for the
// comparison.
struct Table {
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> compressed;
  std::vector<framework::EmbeddedAsset> assets;
  std::set<std::string> bodies;
};

const Table& table() {
  static const Table built = [] {
    Table t;
    // Sorted by key, as the embedder writes them.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/assets/app.js", "console.log('app');"},
        {"/dashboard.html", "<!doctype html><title>dashboard</title>"},
        {"/index.html", "<!doctype html><title>index</title>"},
        {"/pill/index.html", "<!doctype html><title>pill</title>"},
    };
    t.keys.reserve(files.size());
    t.compressed.reserve(files.size());
    for (const auto& [key, body] : files) {
      std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(body.size()));
      // Goes in as the buffer's capacity and comes back as the number of bytes written, which the
      // resize below trims to.
      std::size_t out_size = out.size();
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                                 reinterpret_cast<const std::uint8_t*>(body.data()), &out_size, out.data())) {
        std::abort();
      }
      out.resize(out_size);
      t.keys.push_back(key);
      t.compressed.push_back(std::move(out));
      t.bodies.insert(body);
    }
    // Runs only after every buffer is in place, since the entries hold raw pointers into them.
    for (std::size_t i = 0; i < files.size(); ++i) {
      t.assets.push_back({t.keys[i], t.compressed[i].data(), t.compressed[i].size()});
    }
    // Moving a vector keeps its heap buffer, so the pointers into `compressed` survive the return;
    // a deep copy would leave them dangling.
    return t;
  }();
  return built;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const framework::AssetServer server =
      framework::make_asset_server(framework::AssetTable{table().assets, {}, {}}, {});
  // Built with an explicit length, so zero bytes stay in the address; empty input requests just
  // "/".
  const std::string tail(reinterpret_cast<const char*>(data), size);
  const auto response = server(std::string(framework::kPageOrigin) + "/" + tail);
  if (response.status == 200) {
    if (table().bodies.count(response.body) == 0) std::abort();
  } else if (response.status != 404) {
    std::abort();
  }
  return 0;
}
