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

std::string failure(const GErrorPtr& error) {
  return std::string("secret service: ") + (error && error->message ? error->message : "unknown error");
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
    if (!secret) return std::optional<std::string>();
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
    // Answers false without an error when nothing matched, which is no failure here.
    (void)secret_password_clear_sync(&schema_, nullptr, &raw, "service", item.service.c_str(), "account",
                                     item.account.c_str(), nullptr);
    GErrorPtr error(raw);
    if (error) return err(failure(error));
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
