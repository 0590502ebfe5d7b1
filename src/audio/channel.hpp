#pragma once
// A bounded multi-producer channel whose send never blocks and never allocates, so the capture
// callback can hand levels and commands to other threads from the audio thread.
//
// The queue is a fixed ring of slots with per-slot sequence numbers: producers claim a slot with one
// compare-and-swap and publish it with a release store; the receiver waits on a futex-backed atomic
// only when the ring is empty. A full ring refuses the value instead of growing: for levels the
// reader is at most a few values behind, and for commands only the first one is ever read.
//
// Thread affinity: Sender — any thread, several at once (each copy counts as one sending end).
// Receiver — one thread at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace wexlor::audio::channel {

enum class SendError {
  None = 0,
  Disconnected,  // the receiving end is gone
  Full,          // the ring holds `capacity` values nobody has read yet
};

// The failure as text, for log lines.
const char* describe(SendError error);

namespace detail {

template <typename T>
class Shared {
 public:
  explicit Shared(std::size_t capacity) : slots_(round_up(capacity)), mask_(slots_.size() - 1) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  }

  SendError push(const T& value) {
    if (!receiver_alive_.load(std::memory_order_acquire)) return SendError::Disconnected;
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots_[pos & mask_];
      const std::size_t seq = slot.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          slot.value = value;
          slot.seq.store(pos + 1, std::memory_order_release);
          wake();
          return SendError::None;
        }
      } else if (diff < 0) {
        return SendError::Full;
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
  }

  std::optional<T> try_pop() {
    const std::size_t pos = head_;
    Slot& slot = slots_[pos & mask_];
    if (slot.seq.load(std::memory_order_acquire) != pos + 1) return std::nullopt;
    T value = std::move(slot.value);
    slot.seq.store(pos + mask_ + 1, std::memory_order_release);
    head_ = pos + 1;
    return value;
  }

  // Blocks until a value arrives or no sending end is left (then answers none once drained).
  std::optional<T> pop() {
    for (;;) {
      const std::uint32_t seen = signal_.load(std::memory_order_acquire);
      if (auto value = try_pop()) return value;
      if (senders_.load(std::memory_order_acquire) == 0) return try_pop();
      signal_.wait(seen, std::memory_order_acquire);
    }
  }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake();
  }
  void drop_receiver() { receiver_alive_.store(false, std::memory_order_release); }
  std::size_t sender_count() const { return senders_.load(std::memory_order_acquire); }
  bool receiver_alive() const { return receiver_alive_.load(std::memory_order_acquire); }

 private:
  struct Slot {
    std::atomic<std::size_t> seq{0};
    T value{};
  };

  static std::size_t round_up(std::size_t n) {
    std::size_t size = 2;
    while (size < n) size <<= 1;
    return size;
  }

  void wake() {
    signal_.fetch_add(1, std::memory_order_release);
    signal_.notify_one();
  }

  std::vector<Slot> slots_;
  const std::size_t mask_;
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::size_t head_ = 0;  // receiver only
  std::atomic<std::uint32_t> signal_{0};
  std::atomic<std::size_t> senders_{0};
  std::atomic<bool> receiver_alive_{true};
};

}  // namespace detail

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {
    if (shared_) shared_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.shared_) {}
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Never blocks, never allocates. An empty Sender answers Disconnected.
  SendError send(const T& value) const { return shared_ ? shared_->push(value) : SendError::Disconnected; }
  void reset() {
    if (shared_) shared_->drop_sender();
    shared_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    reset();
    shared_ = std::move(other.shared_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Blocks until a value arrives; none once every sending end is gone and the ring is drained.
  std::optional<T> recv() { return shared_ ? shared_->pop() : std::nullopt; }
  // Never blocks.
  std::optional<T> try_recv() { return shared_ ? shared_->try_pop() : std::nullopt; }
  // True while at least one sending end exists.
  bool has_senders() const { return shared_ && shared_->sender_count() > 0; }

  void reset() {
    if (shared_) shared_->drop_receiver();
    shared_.reset();
  }
  explicit operator bool() const { return static_cast<bool>(shared_); }

 private:
  std::shared_ptr<detail::Shared<T>> shared_;
};

// A new channel with room for `capacity` unread values (rounded up to a power of two). The ring
// is allocated here, once.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace wexlor::audio::channel
