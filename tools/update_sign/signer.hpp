#pragma once
// Development signing of update packages in the minisign formats: key pairs (the secret key file
// in minisign's unencrypted form, so minisign itself can use it too) and signature files.
// Used by the packing script and by tests; the application only verifies.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/minisign.hpp"
#include "framework/result.hpp"

namespace wexlor::tools::update_sign {

struct KeyPair {
  framework::minisign::KeyId id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

KeyPair generate_key_pair();

// "untrusted comment: minisign public key <ID>" and the key line, each ending in a line feed.
std::string public_key_file(const KeyPair& keys);
std::string secret_key_file(const KeyPair& keys);
framework::Result<KeyPair> read_secret_key_file(std::string_view text);

struct SignOptions {
  bool prehashed = true;  // "ED"; false signs the bytes themselves ("Ed")
  std::string untrusted_comment = "signature from wexlor development secret key";
  std::string trusted_comment;  // empty: "timestamp:<now>"
};

// The signature file's four lines, each ending in a line feed.
std::string sign(const KeyPair& keys, std::string_view data, const SignOptions& options = {});

}  // namespace wexlor::tools::update_sign
