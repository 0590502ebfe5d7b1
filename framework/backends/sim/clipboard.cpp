/*
 * Keeps a clipboard in memory, with the regular text and the primary selection stored apart.
 * Service calls check their injected failure first, and it persists until cleared with nullopt.
 * The test-side accessors skip those failures, and one mutex guards everything.
 */
#include <algorithm>
#include <stdexcept>
#include <utility>

#include "framework/sim_input.hpp"

namespace framework::sim {

Result<void> SimClipboard::open() {
  std::lock_guard lock(mutex_);
  if (fail_open_) return err(*fail_open_);
  return ok();
}

Result<void> SimClipboard::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (fail_set_) return err(*fail_set_);
  content_ = text;
  // Only successful writes are counted; a failed one changes neither text nor count.
  ++sets_;
  return ok();
}

Result<std::string> SimClipboard::text() {
  std::lock_guard lock(mutex_);
  if (fail_read_) return err(*fail_read_);
  // Never written differs from holding an empty string, which is returned as a normal result.
  if (!content_) return err("the clipboard holds no text");
  return *content_;
}

Result<void> SimClipboard::set_primary_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  // Shares its failure with set_text but doesn't add to the count.
  if (fail_set_) return err(*fail_set_);
  primary_ = text;
  return ok();
}

std::optional<std::string> SimClipboard::primary() const {
  std::lock_guard lock(mutex_);
  return primary_;
}

std::optional<std::string> SimClipboard::content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

// Plants text as another program would, without counting it as a set.
void SimClipboard::put(std::string text) {
  std::lock_guard lock(mutex_);
  content_ = std::move(text);
}

void SimClipboard::fail_open(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_open_ = std::move(text);
}

void SimClipboard::fail_set(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_set_ = std::move(text);
}

void SimClipboard::fail_read(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_read_ = std::move(text);
}

std::size_t SimClipboard::set_count() const {
  std::lock_guard lock(mutex_);
  return sets_;
}

}  // namespace framework::sim
