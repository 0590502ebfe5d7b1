/*
 * Keeps secrets in a map keyed by service and account, and can be scripted to be locked,
 * unavailable or refusing writes. get(), set() and remove() ask reachable() first, while put(),
 * secret() and the counters skip it, so a test can prepare and inspect items whatever the state.
 */
#include "framework/sim.hpp"

namespace framework::sim {

namespace {
std::pair<std::string, std::string> key_of(const KeychainItem& item) { return {item.service, item.account}; }
}  // namespace

// Takes no lock itself and expects the caller to hold mutex_. Unavailable wins when both flags are
// set.
Result<void> SimKeychain::reachable() const {
  if (unavailable_) return err("no keychain service is available");
  if (locked_) return err("the keychain is locked");
  return {};
}

Result<std::optional<std::string>> SimKeychain::get(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (auto state = reachable(); !state) return state.error();
  auto it = items_.find(key_of(item));
  // A missing item is a success with an empty optional; errors are left to a keychain that can't
  // be reached.
  if (it == items_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> SimKeychain::set(const KeychainItem& item, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (auto state = reachable(); !state) return state;
  if (failing_writes_) return err("the keychain refused to store the item");
  items_[key_of(item)] = secret;
  ++writes_;
  return {};
}

Result<void> SimKeychain::remove(const KeychainItem& item) {
  std::lock_guard lock(mutex_);
  if (auto state = reachable(); !state) return state;
  if (failing_writes_) return err("the keychain refused to delete the item");
  // Removing an absent item succeeds too and still counts as a write.
  items_.erase(key_of(item));
  ++writes_;
  return {};
}

void SimKeychain::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void SimKeychain::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void SimKeychain::fail_writes(bool fail) {
  std::lock_guard lock(mutex_);
  failing_writes_ = fail;
}

void SimKeychain::put(const KeychainItem& item, std::string secret) {
  std::lock_guard lock(mutex_);
  // Leaves writes_ alone, so write_count() shows only what went through set() and remove().
  items_[key_of(item)] = std::move(secret);
}

std::optional<std::string> SimKeychain::secret(const KeychainItem& item) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key_of(item));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t SimKeychain::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::size_t SimKeychain::write_count() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

}  // namespace framework::sim
