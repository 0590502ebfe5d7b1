/*
 * Parses minisign public keys and signatures and verifies data or a file against them with
 * libsodium. The parsers accept either the file's own text or Base64 of it, split it into lines
 * and cut the decoded bytes into fixed fields. Verification then compares key ids, checks the
 * signature over the data and last checks the global signature over the trusted comment. A parsed
 * Signature has proved nothing yet: its trusted comment may be relied on only after verify or
 * verify_file has succeeded.
 */
#include "framework/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/files.hpp"

namespace framework::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two bytes of algorithm, eight of key id, then the key: 42 bytes. A signature has the same
// ten-byte head before its 64 bytes, which is why both parsers cut at offsets 2 and 10.
constexpr std::size_t kPublicKeyBytes = 2 + 8 + 32;
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

void ensure_sodium() {
  // Idempotent and thread-safe; a failure leaves libsodium unusable, which no check may hide.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Lines end at a line feed and nowhere else: a carriage return is part of its line (of a trusted
// comment, which the global signature covers byte for byte).
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so the caller must keep that string alive while it uses them. Blank
  // lines at the end are dropped but inner ones stay: "a\n\nb\n\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The configured forms are Base64 of the file; a file's own text starts with its comment line.
Result<std::string> file_text(std::string_view text, const char* what) {
  if (text.starts_with(kUntrustedPrefix)) return std::string(text);
  // The Base64 form may come with the blank space a setting or a manifest puts around it.
  const auto blank = [](char c) { return c == '\n' || c == '\r' || c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  // Only the encoding is checked here; whether the decoded text has the right lines is left to the
  // parsers.
  auto decoded = base64_decode(text);
  if (!decoded) return err(std::string(what) + " is neither a minisign file nor Base64 of one");
  return std::move(decoded).value();
}

// Takes the first N bytes and ignores the rest, without a length check. Callers must have compared
// the decoded size first, or this reads past the end.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(N), out.begin());
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

Result<void> check_global(const PublicKey& key, const Signature& signature) {
  // The global signature covers the 64 raw signature bytes followed directly by the trusted
  // comment, without its prefix or line feed.
  std::string signed_text(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), bytes_of(signed_text), signed_text.size(),
                                  key.key.data()) != 0) {
    return err("the trusted comment does not match its signature");
  }
  return ok();
}

// The key id is only a label, so a match proves nothing by itself. Comparing it first gives a
// clear message for a wrong key instead of a plain signature mismatch.
Result<void> check_key(const PublicKey& key, const Signature& signature) {
  if (signature.key_id != key.id) {
    return err("it was made with another key (key id " + key_id_text(signature.key_id) + ", expected " +
               key_id_text(key.id) + ")");
  }
  return ok();
}

// The data is the content itself for a plain signature and its hash for a prehashed one; the
// caller must pass the form that fits the algorithm.
Result<void> check_data(const PublicKey& key, const Signature& signature, const unsigned char* data, std::size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0) {
    return err("the signature does not match the package");
  }
  return ok();
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::uint64_t value = 0;
  // The id is stored lowest byte first, so it is read from the end: bytes 01 02 followed by six
  // zeros give 0000000000000201.
  for (std::size_t i = id.size(); i-- > 0;) value = (value << 8) | id[i];
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

std::string base64_encode(std::string_view bytes) {
  ensure_sodium();
  // The length macro counts the terminating NUL: three bytes need 4 characters and a buffer of 5.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  ensure_sodium();
  // Only the alphabet and its padding: the library's decoder lets some other bytes through.
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  if (!std::all_of(text.begin(), text.end(), in_alphabet)) return err("not valid Base64");
  // Four characters give at most three bytes, and the extra 3 covers an incomplete group. "QUJD"
  // gets 6 bytes of room, and the resize below cuts that to the 3 decoded.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // The decoder can succeed and yet stop early, as on "QUJD=", where it ends before the stray
  // padding. Comparing end with the end of the text refuses such input.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return err("not valid Base64");
  }
  out.resize(length);
  return out;
}

Result<PublicKey> parse_public_key(std::string_view text) {
  auto file = file_text(text, "the public key");
  if (!file) return file.error();
  auto lines = lines_of(*file);
  // A file with carriage returns gets past this test but fails at the key line, since a carriage
  // return is not in the Base64 alphabet.
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return err("the public key must be two lines: an untrusted comment and the key");
  }
  auto bytes = base64_decode(lines[1]);
  // The size must be settled before the fields are cut out below.
  if (!bytes || bytes->size() != kPublicKeyBytes) return err("the public key line is not a minisign key");
  if (bytes->substr(0, 2) != "Ed") return err("the public key is not an Ed25519 minisign key");
  PublicKey key;
  copy_into(key.id, std::string_view(*bytes).substr(2));
  copy_into(key.key, std::string_view(*bytes).substr(10));
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  auto file = file_text(text, "the signature");
  if (!file) return file.error();
  auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return err(
        "the signature must be four lines: an untrusted comment, the signature, a trusted comment and the global "
        "signature");
  }
  Signature signature;
  signature.untrusted_comment = std::string(lines[0].substr(kUntrustedPrefix.size()));
  // Stored without the prefix, byte for byte, because check_global rebuilds the signed text from
  // it.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != kSignatureBytes) return err("the signature line is not a minisign signature");
  auto algorithm = bytes->substr(0, 2);
  if (algorithm == "Ed") {
    signature.algorithm = Algorithm::Plain;
  } else if (algorithm == "ED") {
    // The two marks differ only in case. This choice decides whether the content or its hash is
    // verified.
    signature.algorithm = Algorithm::Prehashed;
  } else {
    return err("the signature uses an unknown algorithm");
  }
  copy_into(signature.key_id, std::string_view(*bytes).substr(2));
  copy_into(signature.signature, std::string_view(*bytes).substr(10));
  auto global = base64_decode(lines[3]);
  // This line holds a bare signature, with no algorithm or key id in front.
  if (!global || global->size() != signature.global_signature.size()) {
    return err("the global signature line is not a signature");
  }
  copy_into(signature.global_signature, *global);
  return signature;
}

Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
  ensure_sodium();
  if (auto same = check_key(key, signature); !same) return same;
  if (signature.algorithm == Algorithm::Prehashed) {
    // The hash is unkeyed BLAKE2b at its full 64 bytes. verify_file must use the same length, or
    // the same signature would pass in one and fail in the other.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes_of(data), data.size(), nullptr, 0);
    if (auto checked = check_data(key, signature, hash.data(), hash.size()); !checked) return checked;
  } else if (auto checked = check_data(key, signature, bytes_of(data), data.size()); !checked) {
    return checked;
  }
  return check_global(key, signature);
}

Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
  ensure_sodium();
  if (auto same = check_key(key, signature); !same) return same;
  std::ifstream in(file, std::ios::binary);
  if (!in) return err("cannot read " + file.string());
  // A plain signature needs the whole message in one buffer, so the file is read into memory. The
  // prehashed form below needs just one chunk at a time.
  if (signature.algorithm == Algorithm::Plain) {
    auto read = read_file(file, std::numeric_limits<std::size_t>::max());
    if (!read.ok() || !read->has_value()) return err("cannot read " + file.string());
    const std::string& data = **read;
    if (auto checked = check_data(key, signature, bytes_of(data), data.size()); !checked) return checked;
    return check_global(key, signature);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> chunk(kReadChunkBytes);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last, short read puts the stream in a failed state but still delivers bytes, so the
    // count decides and not the state. A file of 100000 bytes is hashed as 65536 and then 34464.
    if (in.gcount() > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()),
                                static_cast<unsigned long long>(in.gcount()));
    }
  }
  // The fail bit is set at every normal end of file, so only bad() tells a read error apart.
  // Without this test a partly read file would be reported as a signature mismatch.
  if (in.bad()) return err("cannot read " + file.string());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  if (auto checked = check_data(key, signature, hash.data(), hash.size()); !checked) return checked;
  return check_global(key, signature);
}

}  // namespace framework::minisign
