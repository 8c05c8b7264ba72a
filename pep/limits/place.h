#pragma once
// What the pool's waiting room, the whole requests' share and their trees being built hand out:
// a place in their owner, moved but never copied, given back exactly once when it goes or is
// reset. The owner alone makes one, reads what it holds (Data) and hears it leave.
#include <utility>

namespace qv::pep::budget {

// `Owner` takes the place back with `void leave(const Data&)`; it outlives every place it hands
// out (servers hold it).
template <class Owner, class Data>
class Place {
 public:
  Place() = default;
  Place(Place&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), data_(o.data_) {}
  Place& operator=(Place&& o) noexcept {
    if (this != &o) {
      reset();
      owner_ = std::exchange(o.owner_, nullptr);
      data_ = o.data_;
    }
    return *this;
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() { reset(); }
  explicit operator bool() const { return owner_ != nullptr; }
  void reset() {
    if (owner_) std::exchange(owner_, nullptr)->leave(data_);
  }

 protected:
  friend Owner;
  Place(Owner* owner, Data data) : owner_(owner), data_(data) {}
  // The owner keeps what it holds without hearing it leave: it was handed on.
  void handed_on() { owner_ = nullptr; }
  Owner* owner_ = nullptr;
  Data data_{};
};

}  // namespace qv::pep::budget
