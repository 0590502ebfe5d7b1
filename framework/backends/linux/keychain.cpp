#include <memory>
#include <mutex>
#include <string>

#include <libsecret/secret.h>

#include "backend.hpp"
#include "framework/keychain.hpp"
#include "gobject.hpp"

namespace framework::linux_backend {

namespace {

struct SecretFree {
  void operator()(gchar* secret) const { secret_password_free(secret); }  // wipes before freeing
};
using SecretPtr = std::unique_ptr<gchar, SecretFree>;

constexpr const char* kLockedText =
    "the keyring is locked, or unlocking it was refused: unlock the login keyring (the desktop's passwords "
    "and keys settings) and try again";

// What the service answers when the keyring stays shut (its prompt dismissed, or no prompter to
// show one), told the user as what happened: a write into a locked keyring fails as locked.
// Without a default keyring the write first asks for the password of a new one; once that is
// refused, the write that follows finds no collection behind the default alias and gets
// UnknownMethod, the service's answer for a path it does not serve. A cancel is a prompt given up.
std::string failure(const GErrorPtr& error) {
  const bool refused = error && (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
                                 g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                                 g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED));
  if (refused) return std::string("secret service: ") + kLockedText;
  const std::string message = error && error->message ? error->message : "";
  return std::string("secret service: ") + (message.empty() ? "unknown error" : message);
}

// Whether the session's default collection exists and is locked. A lookup in a locked collection
// finds nothing and says nothing, which would read as "no credentials stored".
bool default_collection_locked() {
  GError* raw = nullptr;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
  GErrorPtr error(raw);
  if (!service) return false;
  raw = nullptr;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                           SECRET_COLLECTION_NONE, nullptr, &raw));
  GErrorPtr alias_error(raw);
  return collection && secret_collection_get_locked(collection.get()) == TRUE;
}

// Items live in the session's default collection under a schema of the application, with the
// item's service and account as the two attributes that find it again.
class SecretServiceKeychain final : public Keychain {
 public:
  explicit SecretServiceKeychain(const std::string& identifier) : schema_name_(identifier + ".Password") {
    schema_.name = schema_name_.c_str();
    schema_.flags = SECRET_SCHEMA_NONE;
    schema_.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema_.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
  }

  Result<std::optional<std::string>> get(const KeychainItem& item) override {
    std::lock_guard lock(mutex_);
    GError* raw = nullptr;
    SecretPtr secret(secret_password_lookup_sync(&schema_, nullptr, &raw, "service", item.service.c_str(), "account",
                                                 item.account.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error) return err(failure(error));
    if (!secret) {
      if (default_collection_locked()) return err(std::string("secret service: ") + kLockedText);
      return std::optional<std::string>();
    }
    return std::optional<std::string>(std::string(secret.get()));
  }

  Result<void> set(const KeychainItem& item, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    const std::string label = item.service + " (" + item.account + ")";
    GError* raw = nullptr;
    const gboolean stored =
        secret_password_store_sync(&schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &raw,
                                   "service", item.service.c_str(), "account", item.account.c_str(), nullptr);
    GErrorPtr error(raw);
    if (!stored) return err(failure(error));
    return {};
  }

  Result<void> remove(const KeychainItem& item) override {
    std::lock_guard lock(mutex_);
    GError* raw = nullptr;
    // Answers false without an error when nothing matched, which is no failure here; but a locked
    // collection matches nothing either, and then the item is still there.
    const gboolean cleared = secret_password_clear_sync(&schema_, nullptr, &raw, "service", item.service.c_str(),
                                                        "account", item.account.c_str(), nullptr);
    GErrorPtr error(raw);
    if (error) return err(failure(error));
    if (!cleared && default_collection_locked()) return err(std::string("secret service: ") + kLockedText);
    return {};
  }

 private:
  // One call at a time: each sync call turns a private main context of its own, and an unlock
  // prompt should never be raised twice at once.
  std::mutex mutex_;
  std::string schema_name_;
  SecretSchema schema_{};
};

}  // namespace

std::unique_ptr<Keychain> make_secret_service_keychain(const std::string& identifier) {
  return std::make_unique<SecretServiceKeychain>(identifier);
}

}  // namespace framework::linux_backend
