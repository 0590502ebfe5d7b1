/*
 * Runs the update signer's keys and signatures through the framework's minisign reader and
 * verifier. Each test generates its own key pair, has the signer write it or a signature out as
 * text, and parses that text back before checking fields, verification results or error texts.
 * Most refusals are provoked by altering one line or character of text that was good before, which
 * ties the failure to that change. Parsing and verifying are separate steps: a text can be well
 * formed, parse without error and still be refused by verify().
 */
#include "framework/minisign.hpp"

#include <gtest/gtest.h>

#include "signer.hpp"
#include "support/sim_app.hpp"
#include "support/temp_dir.hpp"
#include "support/text_lines.hpp"

namespace minisign_test {

namespace minisign = framework::minisign;
namespace sign = wexlor::tools::update_sign;
using wexlor::testing::lines_of;

// Puts lines taken apart by lines_of() back into file form, with a line feed after the last one
// too, so a test can swap or drop a single line.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const auto& part : parts) text += part + "\n";
  return text;
}

TEST(Minisign, PublicKeyReadsFromTheFileAndFromItsBase64) {
  auto keys = sign::generate_key_pair();
  const auto file = sign::public_key_file(keys);
  // Base64 writes four characters for every three bytes or part of three, so 152 characters mean a
  // file of 112 to 114 bytes.
  ASSERT_EQ(minisign::base64_encode(file).size(), 152u);  // the configured form's length
  for (const auto& form : {file, minisign::base64_encode(file)}) {
    auto key = minisign::parse_public_key(form);
    ASSERT_TRUE(key) << key.error_text();
    EXPECT_EQ(key->id, keys.id);
    EXPECT_EQ(key->key, keys.public_key);
  }
  EXPECT_EQ(lines_of(file)[0], "untrusted comment: minisign public key " + minisign::key_id_text(keys.id));
}

// The replaced payloads keep the length of real ones, 42 bytes for a key and 2 + 72 = 74 for a
// signature, so it is the algorithm mark at their start that gets them refused and not their size.
TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  auto keys = sign::generate_key_pair();
  auto key_lines = lines_of(sign::public_key_file(keys));
  auto sig_lines = lines_of(sign::sign(keys, "data"));
  const std::string key_errors[] = {
      "",
      "not base64 !",
      joined({key_lines[1]}),                                                 // no comment line
      joined({key_lines[0], key_lines[1].substr(0, 20)}),                     // short key
      joined({key_lines[0], minisign::base64_encode(std::string(42, 'x'))}),  // not "Ed"
  };
  for (const auto& text : key_errors) EXPECT_FALSE(minisign::parse_public_key(text)) << text;
  const std::string signature_errors[] = {
      joined({sig_lines[0], sig_lines[1], sig_lines[2]}),                // no global signature
      joined({sig_lines[0], sig_lines[1], "comment: x", sig_lines[3]}),  // not a trusted comment
      joined({sig_lines[0], minisign::base64_encode("Xx" + std::string(72, 'a')), sig_lines[2], sig_lines[3]}),
      joined({sig_lines[0], sig_lines[1], sig_lines[2], "short"}),
  };
  for (const auto& text : signature_errors) EXPECT_FALSE(minisign::parse_signature(text)) << text;
}

TEST(Minisign, BothAlgorithmsVerifyOnDataAndFiles) {
  auto keys = sign::generate_key_pair();
  auto key = minisign::parse_public_key(sign::public_key_file(keys));
  ASSERT_TRUE(key);
  wexlor::testing::TempDir dir;
  std::string data(200'000, '\0');
  // The values run from 0 to 250 and repeat every 251 bytes. Neighbouring blocks of a power-of-two
  // size therefore differ, and a file reader that repeated or swapped blocks would not get the
  // signed bytes.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  wexlor::testing::write_file(dir.path() / "package", data);
  for (bool prehashed : {true, false}) {
    sign::SignOptions options;
    options.prehashed = prehashed;
    options.trusted_comment = "timestamp:1700000000\tfile:package";
    // The signature is wrapped in Base64 once more here, while other tests parse it as plain text;
    // parse_signature() has to take both forms.
    auto signature = minisign::parse_signature(minisign::base64_encode(sign::sign(keys, data, options)));
    ASSERT_TRUE(signature) << signature.error_text();
    EXPECT_EQ(signature->algorithm, prehashed ? minisign::Algorithm::Prehashed : minisign::Algorithm::Plain);
    EXPECT_EQ(signature->trusted_comment, options.trusted_comment);
    EXPECT_TRUE(minisign::verify(*key, *signature, data));
    auto from_file = minisign::verify_file(*key, *signature, dir.path() / "package");
    EXPECT_TRUE(from_file) << from_file.error_text();

    std::string tampered = data;
    // One flipped bit well inside the data must be enough for a refusal.
    tampered[123'456] ^= 1;
    auto refused = minisign::verify(*key, *signature, tampered);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "the signature does not match the package");
  }
}

TEST(Minisign, TheTrustedCommentIsCoveredAndTheKeyIdChecked) {
  auto keys = sign::generate_key_pair();
  auto other = sign::generate_key_pair();
  auto key = minisign::parse_public_key(sign::public_key_file(keys));
  ASSERT_TRUE(key);

  auto sig_lines = lines_of(sign::sign(keys, "data", {true, "c", "timestamp:1\tfile:a.tar.gz"}));
  // Only the comment line changes, and the signature lines still belong to the old text. The form
  // stays valid, so parsing succeeds and the refusal comes from verify().
  sig_lines[2] = "trusted comment: timestamp:1\tfile:b.tar.gz";
  auto changed = minisign::parse_signature(joined(sig_lines));
  ASSERT_TRUE(changed);
  auto refused = minisign::verify(*key, *changed, "data");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error_text(), "the trusted comment does not match its signature");

  auto foreign = minisign::parse_signature(sign::sign(other, "data"));
  ASSERT_TRUE(foreign);
  // The differing key id is reported by itself, with both ids, instead of as a plain signature
  // mismatch.
  auto wrong_key = minisign::verify(*key, *foreign, "data");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error_text(), "it was made with another key (key id " + minisign::key_id_text(other.id) +
                                        ", expected " + minisign::key_id_text(keys.id) + ")");

  // The same key id on another key's signature still fails on the signature itself.
  auto forged = other;
  // With the expected id in place the id check passes, which leaves the signature check to refuse
  // it.
  forged.id = keys.id;
  auto forged_signature = minisign::parse_signature(sign::sign(forged, "data"));
  ASSERT_TRUE(forged_signature);
  EXPECT_FALSE(minisign::verify(*key, *forged_signature, "data"));
}

TEST(Minisign, Base64TextsAreReadStrictly) {
  // A byte outside the alphabet anywhere in the text makes it unreadable, high bytes included.
  // The library's decoder alone takes a high byte closing a group of four for "/".
  const std::string refused[] = {"QUJ\x80", "QUJDQUJ\xff", "QUJD\x80", "\xffQUJD", "QU\xc3\xa9JD", "QUJD\n", "QU JD"};
  for (const auto& text : refused) {
    auto decoded = minisign::base64_decode(text);
    EXPECT_FALSE(decoded) << text;
    // EXPECT lets the loop go on after a failure, so the error text is read only if decoding
    // really failed.
    if (!decoded) {
      EXPECT_EQ(decoded.error_text(), "not valid Base64");
    }
  }
  EXPECT_EQ(minisign::base64_decode("QUJD").value_or("?"), "ABC");

  auto keys = sign::generate_key_pair();
  auto key_lines = lines_of(sign::public_key_file(keys));
  auto sig_lines = lines_of(sign::sign(keys, "data"));
  // The key line's last character closes a group of four: a high byte there is no "/".
  const auto high_last = [](std::string line) {
    line.back() = '\xa0';
    return line;
  };
  // 42 bytes of key data make 56 characters with no padding, so the last character is the fourth
  // of its group, the position this test is about.
  ASSERT_EQ(key_lines[1].size() % 4, 0u);
  EXPECT_FALSE(minisign::parse_public_key(joined({key_lines[0], high_last(key_lines[1])})));
  EXPECT_FALSE(minisign::parse_signature(joined({sig_lines[0], high_last(sig_lines[1]), sig_lines[2], sig_lines[3]})));
  // The configured form: a high byte in place of a character that closes a group.
  auto configured = minisign::base64_encode(sign::public_key_file(keys));
  // Index 3 is the fourth character of the first group.
  configured[3] = '\xf0';
  EXPECT_FALSE(minisign::parse_public_key(configured));
}

// The trusted comment is signed, so a reader that trimmed a carriage return at the end of the line
// would hand verify() a different text and a good signature would be refused.
TEST(Minisign, ATrustedCommentIsReadExactlyWithItsCarriageReturn) {
  auto keys = sign::generate_key_pair();
  auto key = minisign::parse_public_key(sign::public_key_file(keys));
  ASSERT_TRUE(key);
  for (const std::string comment : {"timestamp:1\tfile:a.tar.gz\r", "\r", "a\rb", "ends in two\r\r"}) {
    auto signature = minisign::parse_signature(sign::sign(keys, "data", {true, "c", comment}));
    ASSERT_TRUE(signature) << signature.error_text();
    EXPECT_EQ(signature->trusted_comment, comment);
    auto verified = minisign::verify(*key, *signature, "data");
    EXPECT_TRUE(verified) << verified.error_text();
  }
}

TEST(Minisign, SecretKeyFileRoundTrips) {
  auto keys = sign::generate_key_pair();
  auto read = sign::read_secret_key_file(sign::secret_key_file(keys));
  ASSERT_TRUE(read) << read.error_text();
  EXPECT_EQ(read->id, keys.id);
  EXPECT_EQ(read->public_key, keys.public_key);
  auto file = sign::secret_key_file(keys);
  // Choosing between two letters makes sure the character really changes, whatever the generated
  // key put there.
  file[file.size() - 5] = file[file.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sign::read_secret_key_file(file));
}

}  // namespace minisign_test
