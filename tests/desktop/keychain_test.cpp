// The linux keychain against the session's real Secret Service (the rig runs with RIG_KEYRING=1).

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "framework/keychain.hpp"
#include "framework/platform.hpp"
#include "support/test_platform.hpp"

namespace {

class SecretServiceKeychain : public ::testing::Test {
 protected:
  void SetUp() override { platform_ = wexlor::desktop::make_test_platform("com.wexlor.desktop.keychain-test", ""); }

  framework::Keychain& keychain() { return platform_->keychain(); }

  std::unique_ptr<framework::Platform> platform_;
};

TEST_F(SecretServiceKeychain, StoresReadsBackReplacesAndDeletesAnItem) {
  const framework::KeychainItem item{"com.wexlor.desktop.keychain-test", "access_token"};
  const framework::KeychainItem neighbour{"com.wexlor.desktop.keychain-test", "other_account"};

  auto absent = keychain().get(item);
  ASSERT_TRUE(absent.ok()) << absent.error_text();
  EXPECT_FALSE(absent->has_value());

  const std::string secret = "tok-\xC3\xA9\xE2\x82\xAC-0123456789abcdef";  // non-ASCII survives the round trip
  ASSERT_TRUE(keychain().set(item, secret).ok());
  ASSERT_TRUE(keychain().set(neighbour, "neighbour-secret").ok());
  // The application reads it back from a runtime thread, not the toolkit's.
  std::optional<framework::Result<std::optional<std::string>>> read;
  std::thread reader([&] { read.emplace(keychain().get(item)); });
  reader.join();
  ASSERT_TRUE(read->ok()) << read->error_text();
  EXPECT_EQ(**read, secret);

  // A second write replaces the secret instead of adding a second item.
  ASSERT_TRUE(keychain().set(item, "replaced").ok());
  EXPECT_EQ(*keychain().get(item), "replaced");

  ASSERT_TRUE(keychain().remove(item).ok());
  auto gone = keychain().get(item);
  ASSERT_TRUE(gone.ok()) << gone.error_text();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(*keychain().get(neighbour), "neighbour-secret") << "items are told apart by account";

  // Deleting what is not there is no error.
  EXPECT_TRUE(keychain().remove(item).ok());
  ASSERT_TRUE(keychain().remove(neighbour).ok());
}

}  // namespace
