#pragma once
// A JSON object that is built only when something first reads it. A decision's details are
// written by the engine for every call but read by few of them (the enforcement point never
// reads them), and building them costs more than keeping what they are made of.
#include <boost/json/object.hpp>

#include "base/emptied_on_move.h"

#include <memory>
#include <string_view>
#include <utility>

namespace qv {

class DeferredObject {
 public:
  // What the object is made of, until it is read. `build` runs at most once.
  class Source {
   public:
    virtual ~Source() = default;
    virtual boost::json::object build() && = 0;
  };

  DeferredObject() = default;
  // Already built. Implicit: an object stands wherever a deferred one is expected.
  DeferredObject(boost::json::object built) : object_(std::move(built)) {}  // NOLINT
  explicit DeferredObject(std::unique_ptr<Source> source) : source_(std::move(source)) {}

  // Moves keep the object's storage: an assignment of objects across memory resources would
  // copy it. The source is left empty on the default resource, holding nothing of that storage.
  DeferredObject(DeferredObject&& other) noexcept
      : object_(move_out(other.object_)), source_(std::move(other.source_)) {}
  DeferredObject& operator=(DeferredObject&& other) noexcept {
    if (this != &other) {
      replace(move_out(other.object_));
      source_ = std::move(other.source_);
    }
    return *this;
  }
  // A copy reads the object: the source is not shared.
  DeferredObject(const DeferredObject& other) : object_(other.get()) {}
  DeferredObject& operator=(const DeferredObject& other) {
    if (this != &other) {
      replace(boost::json::object(other.get()));
      source_.reset();
    }
    return *this;
  }

  // The object, built on the first read. The first read is not synchronised: a value read from
  // several threads is read first by one of them.
  const boost::json::object& get() const {
    if (source_) build();
    return object_;
  }
  boost::json::object& get() {
    if (source_) build();
    return object_;
  }
  operator const boost::json::object&() const { return get(); }  // NOLINT

  // Whether the object has been built (or was given built).
  bool built() const { return !source_; }

  bool empty() const { return get().empty(); }
  std::size_t size() const { return get().size(); }
  bool contains(std::string_view key) const { return get().contains(key); }
  const boost::json::value& at(std::string_view key) const { return get().at(key); }
  const boost::json::value* if_contains(std::string_view key) const {
    return get().if_contains(key);
  }

 private:
  void build() const {
    std::unique_ptr<Source> source = std::move(source_);
    replace(std::move(*source).build());
  }
  void replace(boost::json::object&& next) const noexcept {
    std::destroy_at(&object_);
    std::construct_at(&object_, std::move(next));
  }

  mutable boost::json::object object_;
  mutable std::unique_ptr<Source> source_;
};

}  // namespace qv
