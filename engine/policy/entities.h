#pragma once
// Entity reference texts (`Type::"id"`), the coarse scope test by which a policy can concern a
// request, and the Cedar principal and resource entities built from a request's context.
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "cedar/entities.h"
#include "cedar/value.h"
#include "engine/error.h"

namespace qv::engine::policy {

// (type, id) of an entity text. With "::" the type is the text before the first "::" and the
// id the rest without its leading and trailing double quotes; without it, the default type
// and the whole text. Nothing is unescaped.
std::pair<std::string, std::string> split_entity_ref(std::string_view entity_text,
                                                     std::string_view default_type);
// The same cut of a text that holds "::", as views into it; nothing for a text without one.
// Every reader of a request's principal that must agree with Cedar goes through this.
std::optional<std::pair<std::string_view, std::string_view>> split_typed_entity_ref(
    std::string_view entity_text);

// Whether a policy's scope reference list admits the entity id (or text) `id`: an empty list
// admits everything; a `User`/`Group`/`Role` reference with exactly that id, a reference
// holding "." or one holding " in " admits it.
bool refs_match_entity(std::string_view id, const std::vector<std::string>& refs);

// The attributes of an entity of `entity_type` (selected by the exact type text) from the
// request context. Never fails: unusable values count as absent.
cedar::Record entity_attributes_from_context(std::string_view entity_type,
                                             std::string_view entity_id,
                                             const boost::json::value& context);
// A context member by its key, or null; for a context read where it lies rather than as one
// object.
using ContextLookup = std::function<const boost::json::value*(std::string_view)>;
// The same with the context's members found by `find`.
cedar::Record entity_attributes_from_context(std::string_view entity_type,
                                             std::string_view entity_id,
                                             const ContextLookup& find);

// The string elements of a JSON array as Cedar string values, in order; others skipped.
std::vector<cedar::Value> json_strings_to_cedar_set(const boost::json::array& elements);

// One Cedar entity (no parents) with attributes from the context. Fails with
// `CedarEntityCreation` "Invalid entity type '{}': {}" when the type text is no Cedar type name.
qv::Expected<cedar::Entity, ApdpError> build_entity(std::string_view entity_id,
                                                    std::string_view entity_type,
                                                    const boost::json::value& context);
qv::Expected<cedar::Entity, ApdpError> build_entity(std::string_view entity_id,
                                                    std::string_view entity_type,
                                                    const ContextLookup& find);

// Appends to `key` everything `build_entity` reads for this entity: the type, the id and, per
// attribute row of the type, the value it would take from the context (or that it takes none).
// Two requests whose keys are equal build equal entities.
void append_entity_key(std::string& key, std::string_view entity_type, std::string_view entity_id,
                       const ContextLookup& find);

// A request's principal and resource entities, checked against the schema, with their uids.
struct RequestEntities {
  cedar::EntityUID principal;
  cedar::EntityUID resource;
  cedar::Entities entities;
};

// Request entities already built, by the keys of both entities (`append_entity_key`): most
// requests of an agent repeat the attributes of the one before. Entities depend on nothing
// else (the schema is the engine's own and never changes), so an entry never goes stale.
// Bounded: a key longer than kMaxKeyBytes is not kept, and a full cache starts over empty.
class EntityCache {
 public:
  static constexpr std::size_t kMaxEntries = 1024;
  static constexpr std::size_t kMaxKeyBytes = 1024;

  std::shared_ptr<const RequestEntities> find(std::string_view key) const;
  void insert(std::string_view key, std::shared_ptr<const RequestEntities> entities);
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<const RequestEntities>, Hash, std::equal_to<>>
      entries_;
};

}  // namespace qv::engine::policy
