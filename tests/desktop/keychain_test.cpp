// The linux keychain against the session's real Secret Service (the rig runs with RIG_KEYRING=1).
// RefusedKeyring.* change the rig's keyring for good, so each runs in a rig of its own.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "framework/keychain.hpp"
#include "framework/platform.hpp"
#include "gobject.hpp"
#include "support/test_platform.hpp"

namespace {

using namespace std::chrono_literals;
using framework::linux_backend::GErrorPtr;
using framework::linux_backend::GObjectPtr;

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

const std::string kLockedText =
    "secret service: the keyring is locked, or unlocking it was refused: unlock the login keyring (the desktop's "
    "passwords and keys settings) and try again";

// The session's default collection, null when there is none.
GObjectPtr<SecretCollection> default_collection() {
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  GErrorPtr error(raw);
  if (!service) return nullptr;
  raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
  GErrorPtr alias_error(raw);
  return collection;
}

// A user who keeps the keyring shut: the keyring's prompter puts every unlock prompt, and the
// prompt for the password of a new keyring, on the rig's display, and this user closes each one.
class RefusedKeyring : public SecretServiceKeychain {
 protected:
  void SetUp() override {
    SecretServiceKeychain::SetUp();
    dismisser_ = std::make_unique<wexlor::desktop::ChildProcess>(
        std::vector<std::string>{WEXLOR_X_CLIENT, "dismiss", "gcr-prompter"});
    ASSERT_TRUE(dismisser_->wait_line([](const std::string& line) { return line == "ready"; }, 15s));
  }

  // The refusal came from the user, not from a keyring that answered without asking.
  bool a_prompt_was_dismissed() {
    return dismisser_->wait_line([](const std::string& line) { return line.rfind("closed:", 0) == 0; }, 15s)
        .has_value();
  }

  const framework::KeychainItem item_{"com.wexlor.desktop.keychain-test", "access_token"};
  std::unique_ptr<wexlor::desktop::ChildProcess> dismisser_;
};

// As after a screen lock, or a login that did not open the keyring: the item is there, but
// neither a write, a read nor a delete gets through, and the user is told why instead of
// "nothing stored" or "deleted".
TEST_F(RefusedKeyring, ALockedKeyringWhoseUnlockIsDismissedAnswersTheLockedText) {
  ASSERT_TRUE(keychain().set(item_, "before-the-lock").ok());
  GObjectPtr<SecretCollection> collection = default_collection();
  ASSERT_TRUE(collection);
  GError* raw = nullptr;
  GList* objects = g_list_append(nullptr, collection.get());
  const gint locked =
      secret_service_lock_sync(secret_collection_get_service(collection.get()), objects, nullptr, nullptr, &raw);
  g_list_free(objects);
  GErrorPtr error(raw);
  ASSERT_EQ(locked, 1) << (error ? error->message : "");
  ASSERT_TRUE(secret_collection_get_locked(default_collection().get()));

  auto stored = keychain().set(item_, "after-the-lock");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error_text(), kLockedText);
  EXPECT_TRUE(a_prompt_was_dismissed());

  auto read = keychain().get(item_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error_text(), kLockedText);

  // A sign-out that cannot reach the item must not report it gone.
  auto removed = keychain().remove(item_);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error_text(), kLockedText);
}

// A session without a default keyring: the write asks for a password to create one, and the user
// closes that prompt.
TEST_F(RefusedKeyring, AMissingKeyringWhoseCreationIsDismissedAnswersTheLockedText) {
  GObjectPtr<SecretCollection> collection = default_collection();
  ASSERT_TRUE(collection);
  GError* raw = nullptr;
  const gboolean deleted = secret_collection_delete_sync(collection.get(), nullptr, &raw);
  GErrorPtr error(raw);
  ASSERT_TRUE(deleted) << (error ? error->message : "");
  ASSERT_FALSE(default_collection());

  auto stored = keychain().set(item_, "no-keyring-to-hold-it");
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error_text(), kLockedText);
  EXPECT_TRUE(a_prompt_was_dismissed());
}

}  // namespace
