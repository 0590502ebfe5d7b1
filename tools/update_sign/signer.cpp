/*
 * Builds and parses minisign key files and signs data with libsodium's Ed25519. A KeyPair carries
 * the state between calls: it comes from generate_key_pair or read_secret_key_file and goes into
 * the file writers or sign. The same key id is written into the public key, secret key and
 * signature files, which is how they are matched. The secret key writer and reader share one byte
 * layout and one checksum, so a change to either must be made in both.
 */
#include "signer.hpp"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace wexlor::tools::update_sign {

namespace {

namespace minisign = framework::minisign;

// Secret key layout: "Ed", KDF "\0\0" (unencrypted), checksum "B2", 32-byte KDF salt, two 8-byte
// KDF limits, then key id, secret key and a BLAKE2b-256 checksum of "Ed" + key id + secret key.
constexpr std::size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// Comes to 54, so the key id fills bytes 54 to 61, the secret key 62 to 125 and the checksum 126
// to 157, for a total of 158.
constexpr std::size_t kKeyIdAt = 2 + 2 + 2 + 32 + 8 + 8;

// sodium_init returns 1 when the library is already set up, so calling this repeatedly is fine and
// only a negative result is an error.
void ensure_sodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// The explicit size keeps zero bytes, which are common in keys and signatures.
std::string as_text(const std::uint8_t* data, std::size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Leaves the public key out, so read_secret_key_file can call it before that field is filled.
std::array<std::uint8_t, 32> checksum(const KeyPair& keys) {
  std::string input =
      "Ed" + as_text(keys.id.data(), keys.id.size()) + as_text(keys.secret_key.data(), keys.secret_key.size());
  std::array<std::uint8_t, 32> sum{};
  crypto_generichash(sum.data(), sum.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                     nullptr, 0);
  return sum;
}

}  // namespace

KeyPair generate_key_pair() {
  ensure_sodium();
  KeyPair keys;
  crypto_sign_keypair(keys.public_key.data(), keys.secret_key.data());
  // The id is random and not derived from the key, so it cannot be recomputed if lost.
  randombytes_buf(keys.id.data(), keys.id.size());
  return keys;
}

std::string public_key_file(const KeyPair& keys) {
  std::string line =
      "Ed" + as_text(keys.id.data(), keys.id.size()) + as_text(keys.public_key.data(), keys.public_key.size());
  return "untrusted comment: minisign public key " + minisign::key_id_text(keys.id) + "\n" +
         minisign::base64_encode(line) + "\n";
}

std::string secret_key_file(const KeyPair& keys) {
  std::string bytes = "Ed";
  // Built by count because a "\0\0" literal would end at its first zero byte. The reader takes
  // these two zeros to mean unencrypted.
  bytes += std::string(2, '\0');
  bytes += "B2";
  bytes += std::string(32 + 8 + 8, '\0');
  bytes += as_text(keys.id.data(), keys.id.size());
  bytes += as_text(keys.secret_key.data(), keys.secret_key.size());
  auto sum = checksum(keys);
  bytes += as_text(sum.data(), sum.size());
  return "untrusted comment: minisign encrypted secret key\n" + minisign::base64_encode(bytes) + "\n";
}

framework::Result<KeyPair> read_secret_key_file(std::string_view text) {
  auto newline = text.find('\n');
  if (newline == std::string_view::npos) return framework::err("the secret key file has no key line");
  auto line = text.substr(newline + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto bytes = minisign::base64_decode(line);
  // The exact size test comes first and keeps all the fixed offsets used below within bounds.
  if (!bytes || bytes->size() != kSecretKeyBytes || bytes->substr(0, 2) != "Ed") {
    return framework::err("the secret key file is not a minisign secret key");
  }
  // Checked before the checksum, so that an encrypted key gets this message and not a misleading
  // mismatch.
  if (bytes->substr(2, 2) != std::string(2, '\0')) {
    return framework::err("the secret key is encrypted; only unencrypted development keys are supported");
  }
  KeyPair keys;
  std::copy_n(bytes->begin() + kKeyIdAt, 8, keys.id.begin());
  std::copy_n(bytes->begin() + kKeyIdAt + 8, 64, keys.secret_key.begin());
  auto sum = checksum(keys);
  if (bytes->substr(kKeyIdAt + 8 + 64) != as_text(sum.data(), sum.size())) {
    return framework::err("the secret key's checksum does not match");
  }
  // The file has no separate public key field, so it is recovered from the secret key.
  crypto_sign_ed25519_sk_to_pk(keys.public_key.data(), keys.secret_key.data());
  return keys;
}

std::string sign(const KeyPair& keys, std::string_view data, const SignOptions& options) {
  ensure_sodium();
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  if (options.prehashed) {
    // In this mode the signature covers the 64-byte BLAKE2b hash of the data, not the data itself.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), keys.secret_key.data());
  } else {
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         keys.secret_key.data());
  }
  std::string trusted = options.trusted_comment;
  // The default changes with the clock, so signing the same file twice gives different output;
  // pass a fixed comment for repeatable results.
  if (trusted.empty()) {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    trusted = "timestamp:" + std::to_string(now.count());
  }
  // The second signature covers the first one plus the comment text, without its "trusted comment:
  // " label, so neither can be swapped alone. The untrusted comment is not covered.
  std::string global_input = as_text(signature.data(), signature.size()) + trusted;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), keys.secret_key.data());
  // The tag tells a verifier whether to hash the data first, so it must follow the branch taken
  // above. The line holds 2 + 8 + 64 = 74 bytes before encoding.
  std::string line = std::string(options.prehashed ? "ED" : "Ed") + as_text(keys.id.data(), keys.id.size()) +
                     as_text(signature.data(), signature.size());
  return "untrusted comment: " + options.untrusted_comment + "\n" + minisign::base64_encode(line) + "\n" +
         "trusted comment: " + trusted + "\n" + minisign::base64_encode(as_text(global.data(), global.size())) + "\n";
}

}  // namespace wexlor::tools::update_sign
