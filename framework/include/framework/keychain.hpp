#pragma once
// The keychain service: the user's secret store, holding generic-password items named by a service
// and an account (one item per pair). Secrets are plain text here; the backend keeps them
// encrypted at rest (linux: the Secret Service of the session, in the default collection).
//
// A keychain that cannot be reached answers every operation with an error. A locked one may ask
// the user to unlock it (the backend's secret store decides) and answers with an error when it
// stays locked. Error texts never contain a secret.
//
// Thread affinity: any thread. Calls block for the round trip to the secret store, so tasks run
// them on the blocking pool or accept the wait.

#include <optional>
#include <string>

#include "framework/result.hpp"

namespace framework {

struct KeychainItem {
  std::string service;
  std::string account;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The item's secret, or no value when the keychain holds no such item.
  virtual Result<std::optional<std::string>> get(const KeychainItem& item) = 0;
  // Creates the item or replaces its secret.
  virtual Result<void> set(const KeychainItem& item, const std::string& secret) = 0;
  // Deletes the item; a missing item is no error.
  virtual Result<void> remove(const KeychainItem& item) = 0;
};

}  // namespace framework
