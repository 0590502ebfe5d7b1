#pragma once
// Signatures in the minisign file formats, checked with Ed25519 (libsodium).
//
// Public key file, two lines: "untrusted comment: <text>", then the Base64 of "Ed", the 8-byte key
// id and the 32-byte public key. The updater's setting holds the Base64 of that whole file.
//
// Signature file, four lines: "untrusted comment: <text>"; the Base64 of the algorithm ("Ed":
// Ed25519 over the file's bytes, "ED": Ed25519 over the file's 64-byte BLAKE2b hash), the signer's
// key id and the 64-byte signature; "trusted comment: <text>"; the Base64 of the global signature,
// Ed25519 over the signature bytes followed by the trusted comment's text, so the trusted comment
// cannot be changed without the key. An update manifest carries the Base64 of the whole file.
//
// Thread affinity: plain values and pure functions.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/result.hpp"

namespace framework::minisign {

using KeyId = std::array<std::uint8_t, 8>;

// The key id as minisign prints it: the 8 bytes read as a little-endian number, in upper-case hex.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Plain, Prehashed };  // "Ed", "ED"

struct Signature {
  Algorithm algorithm = Algorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Either the key file's text or the Base64 of it (the configured form).
Result<PublicKey> parse_public_key(std::string_view text);
// Either the signature file's text or the Base64 of it (the manifest's form).
Result<Signature> parse_signature(std::string_view text);

// Checks, in this order: the key id, the signature over the data, the global signature over the
// trusted comment. The texts say which check failed.
Result<void> verify(const PublicKey& key, const Signature& signature, std::string_view data);
// The same for a file, read in pieces for the pre-hashed algorithm.
Result<void> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

// Base64 with padding (the alphabet minisign writes).
std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace framework::minisign
