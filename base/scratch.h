#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

// A list of up to N small plain elements kept in place, and on the heap only past N: the
// lists of one decision are mostly short, and the engine's threads should not go to the
// allocator for each.
template <class T, std::size_t N>
class InlineVector {
  static_assert(std::is_trivially_destructible_v<T> && std::is_default_constructible_v<T>);

 public:
  InlineVector() = default;
  InlineVector(const InlineVector&) = delete;
  InlineVector& operator=(const InlineVector&) = delete;

  void reserve(std::size_t n) {
    if (n > N && data_ == small_) spill(n);
    if (data_ != small_) large_.reserve(n);
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (data_ == small_) {
      if (size_ < N) return small_[size_++] = T{std::forward<Args>(args)...};
      spill(2 * N);
    }
    large_.emplace_back(std::forward<Args>(args)...);
    data_ = large_.data();
    ++size_;
    return large_.back();
  }
  void push_back(const T& v) { emplace_back(v); }
  void clear() {
    large_.clear();
    size_ = 0;
  }
  void pop_back() {
    if (data_ != small_) large_.pop_back();
    --size_;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }

 private:
  void spill(std::size_t capacity) {
    large_.reserve(std::max(capacity, size_));
    large_.assign(small_, small_ + size_);
    data_ = large_.data();
  }

  T small_[N];
  std::vector<T> large_;
  T* data_ = small_;
  std::size_t size_ = 0;
};

// This thread's T, lent to one user at a time so that what it holds keeps its room from one use
// to the next; a use while it is lent out (a nested one) gets a T of its own. `Trim` runs on the
// thread's T when it is given back, to drop room not worth keeping.
template <class T, void (*Trim)(T&)>
class ThreadLease {
 public:
  ThreadLease() : slot_(lend()) {}
  ThreadLease(const ThreadLease&) = delete;
  ThreadLease& operator=(const ThreadLease&) = delete;
  ~ThreadLease() {
    if (slot_ == nullptr) return;
    Trim(slot_->value);
    slot_->lent = false;
  }
  T& get() { return slot_ != nullptr ? slot_->value : own_; }

 private:
  struct Slot {
    T value;
    bool lent = false;
  };
  static Slot* lend() {
    thread_local Slot slot;
    if (slot.lent) return nullptr;
    slot.lent = true;
    return &slot;
  }
  Slot* slot_;
  T own_;
};

// One of this thread's texts, lent out empty with its capacity kept from earlier uses, so that a
// text built for every decision is not allocated for each. A use while all are lent out (a
// nested one) gets a text of its own. Capacity past kKeepBytes, left by one large text, is
// given back. A lent text may move, but stays on the thread that lent it.
class ScratchString {
 public:
  static constexpr std::size_t kKeepBytes = 64 * 1024;

  ScratchString() : slot_(lend()) {
    if (slot_ != nullptr) slot_->text.clear();
  }
  ScratchString(ScratchString&& o) noexcept
      : slot_(std::exchange(o.slot_, nullptr)), own_(std::move(o.own_)) {}
  ScratchString& operator=(ScratchString&& o) noexcept {
    if (this != &o) {
      give_back();
      slot_ = std::exchange(o.slot_, nullptr);
      own_ = std::move(o.own_);
    }
    return *this;
  }
  ~ScratchString() { give_back(); }

  std::string& text() { return slot_ != nullptr ? slot_->text : own_; }
  const std::string& text() const { return slot_ != nullptr ? slot_->text : own_; }

 private:
  struct Slot {
    std::string text;
    bool lent = false;
  };
  // A few per thread: a decision holds one text while it builds another.
  static constexpr std::size_t kSlots = 4;
  static Slot* lend() {
    thread_local Slot slots[kSlots];
    for (Slot& slot : slots) {
      if (!slot.lent) {
        slot.lent = true;
        return &slot;
      }
    }
    return nullptr;
  }
  void give_back() noexcept {
    if (slot_ == nullptr) return;
    if (slot_->text.capacity() > kKeepBytes) std::string().swap(slot_->text);
    slot_->lent = false;
    slot_ = nullptr;
  }

  Slot* slot_;
  std::string own_;
};

}  // namespace qv
