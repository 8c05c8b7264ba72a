// The create / update / delete / get / list pattern shared by the policy, user, agent and goal
// stores, run against each of them.
#include <gtest/gtest.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/memory.h"
#include "engine/storage/tests/test_support.h"

namespace qv::engine::storage {
namespace {

using testing::error_of;
using testing::value_of;

// Per store: how to build a record with a given id and a distinguishing payload, how to read the
// payload back, and the texts of its two errors.
struct PolicyCase {
  using Store = InMemoryPolicyRepository;
  using Record = Policy;
  // Every field except id and payload is fixed, so two records differ only where a test chose. The
  // nested JSON metadata makes equality cover deep content.
  static Record make(std::string id, std::string payload) {
    Policy p;
    p.id = std::move(id);
    p.name = "name";
    p.code = std::move(payload);
    p.description = "described";
    p.metadata = boost::json::parse(R"({"k":[1,2]})");
    return p;
  }
  // Returns a reference, so tests can overwrite the payload of a record they hold.
  static std::string& payload(Record& r) { return r.code; }
  // make always sets this field. Clearing it lets a test see whether update keeps or replaces it.
  static void clear_optional(Record& r) { r.description.reset(); }
  static bool optional_absent(const Record& r) { return !r.description.has_value(); }
  // The policy store uses its own not-found kind, and its message carries the bare id without the
  // wording the other stores use.
  static ApdpErrorKind not_found_kind() { return ApdpErrorKind::PolicyNotFound; }
  static std::string exists_message(const std::string& id) {
    return "Entity already exists: Policy '" + id + "' already exists";
  }
  static std::string not_found_message(const std::string& id) { return "Policy not found: " + id; }
};

struct UserCase {
  using Store = InMemoryUserRepository;
  using Record = UserRecord;
  static Record make(std::string id, std::string payload) {
    UserRecord r;
    r.id = std::move(id);
    r.text_a = std::move(payload);
    r.optional_text_a = "kept";
    // Object keys out of order check that the stored JSON comes back equal.
    r.data = boost::json::parse(R"({"b":1,"a":2})");
    return r;
  }
  static std::string& payload(Record& r) { return r.text_a; }
  static void clear_optional(Record& r) { r.optional_text_a.reset(); }
  static bool optional_absent(const Record& r) { return !r.optional_text_a.has_value(); }
  static ApdpErrorKind not_found_kind() { return ApdpErrorKind::EntityNotFound; }
  static std::string exists_message(const std::string& id) {
    return "Entity already exists: User '" + id + "' already exists";
  }
  static std::string not_found_message(const std::string& id) {
    return "Entity not found: User '" + id + "' not found";
  }
};

struct AgentCase {
  using Store = InMemoryAgentRepository;
  using Record = AgentRecord;
  static Record make(std::string id, std::string payload) {
    AgentRecord r;
    r.id = std::move(id);
    r.alternate_id = "alt";
    r.text_a = std::move(payload);
    r.authority_class = "Autonomous";
    r.greenfield = true;
    // Nested parts and compound entries fill out the agent, so the copy and equality checks reach
    // its deeper structure.
    r.optional_part = AgentNestedPart{"x", {"y"}, {}, std::nullopt, "z"};
    r.entries_c = {AgentCompoundEntry{"c", {"l"}, {AgentSubEntry{"s", "t", "u"}}, {}, "e", "f", 7}};
    r.metadata = boost::json::parse(R"({"nested":{"deep":true}})");
    return r;
  }
  static std::string& payload(Record& r) { return r.text_a; }
  static void clear_optional(Record& r) { r.authority_class.reset(); }
  static bool optional_absent(const Record& r) { return !r.authority_class.has_value(); }
  static ApdpErrorKind not_found_kind() { return ApdpErrorKind::EntityNotFound; }
  static std::string exists_message(const std::string& id) {
    return "Entity already exists: Agent '" + id + "' already exists";
  }
  static std::string not_found_message(const std::string& id) {
    return "Entity not found: Agent '" + id + "' not found";
  }
};

struct GoalCase {
  using Store = InMemoryGoalRepository;
  using Record = GoalRecord;
  static Record make(std::string id, std::string payload) {
    GoalRecord r;
    r.id = std::move(id);
    r.text_a = std::move(payload);
    // A custom category and a mixed list put both forms of IntentCategory through the copies.
    r.category = IntentCategory::custom("mine");
    r.categories = {IntentCategory::Kind::Research, IntentCategory::custom("other")};
    r.optional_text_a = "kept";
    r.data = boost::json::parse(R"([1,{"x":null}])");
    return r;
  }
  static std::string& payload(Record& r) { return r.text_a; }
  static void clear_optional(Record& r) { r.category.reset(); }
  static bool optional_absent(const Record& r) { return !r.category.has_value(); }
  static ApdpErrorKind not_found_kind() { return ApdpErrorKind::EntityNotFound; }
  static std::string exists_message(const std::string& id) {
    return "Entity already exists: Goal '" + id + "' already exists";
  }
  static std::string not_found_message(const std::string& id) {
    return "Entity not found: Goal '" + id + "' not found";
  }
};

// The fixture takes one of the Case structs. Each test in the suite runs once per store type on a
// fresh default-constructed store.
template <class C>
class KeyedStoreTest : public ::testing::Test {
 protected:
  using Record = typename C::Record;
  typename C::Store store;

  // Unwraps the result of get, so tests compare the optional record directly.
  std::optional<Record> get(const std::string& id) { return value_of(store.get(id)); }
};

using Cases = ::testing::Types<PolicyCase, UserCase, AgentCase, GoalCase>;
TYPED_TEST_SUITE(KeyedStoreTest, Cases);

// On an empty store, lookups find nothing and remove returns false. update is refused with the
// store's own not-found kind and text, and creates nothing.
TYPED_TEST(KeyedStoreTest, EmptyStoreFindsNothingAndRefusesUpdate) {
  EXPECT_EQ(this->get("p1"), std::nullopt);
  EXPECT_TRUE(value_of(this->store.list()).empty());
  EXPECT_FALSE(value_of(this->store.exists("p1")));
  EXPECT_FALSE(value_of(this->store.remove("p1")));

  const ApdpError e = error_of(this->store.update(TypeParam::make("p1", "v")));
  EXPECT_EQ(e.kind(), TypeParam::not_found_kind());
  EXPECT_EQ(e.message(), TypeParam::not_found_message("p1"));
  EXPECT_TRUE(value_of(this->store.list()).empty());
}

TYPED_TEST(KeyedStoreTest, CreateStoresACopyAndHandsTheRecordBack) {
  auto record = TypeParam::make("p1", "first");
  // create returns the record as stored, equal to the input.
  auto handed_back = value_of(this->store.create(record));
  EXPECT_EQ(handed_back, record);

  // Changing the caller's record afterwards leaves the stored copy alone.
  TypeParam::payload(record) = "changed by caller";
  auto stored = this->get("p1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, handed_back);

  // Neither does changing a copy that came out.
  TypeParam::payload(*stored) = "changed copy";
  EXPECT_EQ(this->get("p1"), handed_back);
  auto listed = value_of(this->store.list());
  ASSERT_EQ(listed.size(), 1u);
  // Editing a record taken from list also leaves the store unchanged.
  TypeParam::payload(listed[0]) = "changed list copy";
  EXPECT_EQ(this->get("p1"), handed_back);
}

TYPED_TEST(KeyedStoreTest, SecondCreateWithSameIdFailsAndKeepsTheFirst) {
  const auto first = TypeParam::make("dup", "first");
  ASSERT_TRUE(this->store.create(first));
  // The refused create leaves the first record in place and the list at one entry.
  const ApdpError e = error_of(this->store.create(TypeParam::make("dup", "second")));
  EXPECT_EQ(e.kind(), ApdpErrorKind::EntityAlreadyExists);
  EXPECT_EQ(e.message(), TypeParam::exists_message("dup"));
  EXPECT_EQ(this->get("dup"), first);
  EXPECT_EQ(value_of(this->store.list()).size(), 1u);
}

TYPED_TEST(KeyedStoreTest, UpdateReplacesTheWholeRecord) {
  ASSERT_TRUE(this->store.create(TypeParam::make("p1", "old")));
  auto replacement = TypeParam::make("p1", "new");
  // Clearing the optional field in the replacement shows that update does not merge with the old
  // record.
  TypeParam::clear_optional(replacement);
  EXPECT_EQ(value_of(this->store.update(replacement)), replacement);

  auto stored = this->get("p1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(TypeParam::payload(*stored), "new");
  EXPECT_TRUE(TypeParam::optional_absent(*stored));  // nothing of the old record survives
}

TYPED_TEST(KeyedStoreTest, KeysAreExactBytes) {
  struct Step {
    std::string id;
    std::string payload;
  };
  // Ids differing only in case, the empty id and a trailing space are all distinct keys. The
  // prefix p finds nothing.
  const std::vector<Step> steps = {
      {"P1", "upper"}, {"p1", "lower"}, {"", "empty"}, {"p1 ", "blank"}};
  for (const auto& s : steps) {
    ASSERT_TRUE(this->store.create(TypeParam::make(s.id, s.payload))) << "id '" << s.id << "'";
  }
  for (const auto& s : steps) {
    auto stored = this->get(s.id);
    ASSERT_TRUE(stored.has_value()) << "id '" << s.id << "'";
    EXPECT_EQ(TypeParam::payload(*stored), s.payload);
  }
  EXPECT_EQ(this->get("p"), std::nullopt);
  EXPECT_EQ(value_of(this->store.list()).size(), steps.size());
}

TYPED_TEST(KeyedStoreTest, DeleteRemovesOnceAndExistsFollows) {
  ASSERT_TRUE(this->store.create(TypeParam::make("p1", "v")));
  ASSERT_TRUE(this->store.create(TypeParam::make("p2", "w")));
  EXPECT_TRUE(value_of(this->store.exists("p1")));
  EXPECT_TRUE(value_of(this->store.remove("p1")));
  EXPECT_FALSE(value_of(this->store.exists("p1")));
  // A second remove of the same id returns false.
  EXPECT_FALSE(value_of(this->store.remove("p1")));
  EXPECT_TRUE(value_of(this->store.exists("p2")));  // the other record is untouched
  // A deleted id is free again.
  EXPECT_TRUE(this->store.create(TypeParam::make("p1", "again")));
}

TYPED_TEST(KeyedStoreTest, CopiesOfAStoreShareOneMap) {
  // The copy and the original act on the same records. A create through one is seen by the other,
  // and a remove through the original is seen through the copy.
  typename TypeParam::Store copy = this->store;
  ASSERT_TRUE(copy.create(TypeParam::make("p1", "through the copy")));
  EXPECT_TRUE(value_of(this->store.exists("p1")));
  EXPECT_TRUE(value_of(this->store.remove("p1")));
  EXPECT_FALSE(value_of(copy.exists("p1")));
}

// Only stability between calls is checked, not any particular order.
TYPED_TEST(KeyedStoreTest, ListOrderIsStableWithoutChanges) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(this->store.create(TypeParam::make("id" + std::to_string(i), "v")));
  }
  auto ids = [&] {
    std::vector<std::string> out;
    for (auto& r : value_of(this->store.list())) out.push_back(r.id);
    return out;
  };
  const auto first = ids();
  EXPECT_EQ(first.size(), 50u);
  EXPECT_EQ(ids(), first);
}

// ---------------------------------------------------------------------------------------------
// What the policy store adds: count, and the registration job's reliance on create.

TEST(PolicyStoreTest, CountFollowsCreatesAndDeletes) {
  InMemoryPolicyRepository store;
  EXPECT_EQ(value_of(store.count()), 0u);
  ASSERT_TRUE(store.create(PolicyCase::make("a", "x")));
  auto inactive = PolicyCase::make("b", "y");
  inactive.active = false;  // stored and counted like any other
  ASSERT_TRUE(store.create(inactive));
  EXPECT_EQ(value_of(store.count()), 2u);
  // The duplicate create fails and the count stays at 2.
  EXPECT_FALSE(store.create(PolicyCase::make("a", "z")));
  EXPECT_EQ(value_of(store.count()), 2u);
  EXPECT_TRUE(value_of(store.remove("a")));
  EXPECT_EQ(value_of(store.count()), 1u);
}

TEST(PolicyStoreTest, UpdateErrorCarriesTheBareId) {
  InMemoryPolicyRepository store;
  // The id holds spaces and quotes, to show the error payload is the id verbatim and not a
  // formatted message.
  const ApdpError e = error_of(store.update(PolicyCase::make("never 'created'", "x")));
  EXPECT_EQ(e.payload(), ApdpError::Payload(std::string("never 'created'")));
}

TEST(PolicyStoreTest, StoresWorkThroughTheInterface) {
  // All calls go through the PolicyRepository base pointer, so create, exists and count must be
  // reachable through the interface.
  std::shared_ptr<PolicyRepository> repo = std::make_shared<InMemoryPolicyRepository>();
  ASSERT_TRUE(repo->create(PolicyCase::make("a", "x")));
  EXPECT_TRUE(value_of(repo->exists("a")));
  EXPECT_EQ(value_of(repo->count()), 1u);
}

// ---------------------------------------------------------------------------------------------
// Filtered lists of the user and agent stores.

TEST(UserStoreTest, ListByOptionalRefMatchesOnlyPresentEqualRefs) {
  InMemoryUserRepository store;
  struct Row {
    std::string id;
    std::optional<std::string> ref;
    std::optional<std::string> text_a;
  };
  // absent has no ref, empty has an empty one, and lower and upper differ by case. decoy holds
  // team in text_a but not in its ref, to show only the ref is matched.
  const std::vector<Row> rows = {
      {"absent", std::nullopt, ""},    {"empty", "", std::nullopt}, {"lower", "team", std::nullopt},
      {"upper", "TEAM", std::nullopt}, {"decoy", "other", "team"},
  };
  for (const auto& row : rows) {
    auto r = UserCase::make(row.id, "v");
    r.optional_ref = row.ref;
    r.optional_text_a = row.text_a;
    ASSERT_TRUE(store.create(r));
  }
  struct Query {
    std::string ref;
    std::vector<std::string> ids;
  };
  // The empty query finds only the record with an empty ref, never the one with none.
  const std::vector<Query> queries = {
      {"", {"empty"}}, {"team", {"lower"}}, {"TEAM", {"upper"}}, {"nobody", {}}};
  for (const auto& q : queries) {
    std::vector<std::string> ids;
    // Ids are compared in list order; each query expects at most one match.
    for (auto& r : value_of(store.list_by_optional_ref(q.ref))) ids.push_back(r.id);
    EXPECT_EQ(ids, q.ids) << "ref '" << q.ref << "'";
  }

  // An update that drops the reference drops the record from the list.
  auto lower = UserCase::make("lower", "v");
  lower.optional_ref.reset();
  ASSERT_TRUE(store.update(lower));
  EXPECT_TRUE(value_of(store.list_by_optional_ref("team")).empty());
}

TEST(AgentStoreTest, AlternateIdLookups) {
  InMemoryAgentRepository store;
  // On an empty store, the alternate-id lookups and both ref lists all come back empty.
  EXPECT_EQ(value_of(store.get_by_alternate_id("b1")), std::nullopt);
  EXPECT_FALSE(value_of(store.exists_by_alternate_id("b1")));
  EXPECT_TRUE(value_of(store.list_by_first_optional_ref("")).empty());
  EXPECT_TRUE(value_of(store.list_by_second_optional_ref("")).empty());

  auto a1 = AgentCase::make("a1", "v");
  a1.alternate_id = "b1";
  a1.trust_state = TrustState::Quarantined;
  ASSERT_TRUE(store.create(a1));

  // get uses only the primary id and get_by_alternate_id only the alternate id; neither falls back
  // to the other.
  EXPECT_EQ(value_of(store.get("b1")), std::nullopt);
  EXPECT_EQ(value_of(store.get_by_alternate_id("a1")), std::nullopt);
  auto found = value_of(store.get_by_alternate_id("b1"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, a1);  // the trust state and the two extra fields come back unchanged
  EXPECT_EQ(found->trust_state, TrustState::Quarantined);
  EXPECT_TRUE(value_of(store.exists_by_alternate_id("b1")));

  // Moving the alternate id moves the lookup with it.
  a1.alternate_id = "b2";
  ASSERT_TRUE(store.update(a1));
  // The old alternate id no longer finds the record once update has changed it.
  EXPECT_EQ(value_of(store.get_by_alternate_id("b1")), std::nullopt);
  EXPECT_TRUE(value_of(store.get_by_alternate_id("b2")).has_value());

  // Two records sharing an alternate id: exactly one of them is found.
  auto a2 = AgentCase::make("a2", "w");
  a2.alternate_id = "b2";
  ASSERT_TRUE(store.create(a2));
  // With two records on b2 either one is accepted, so the test does not fix which one wins.
  auto shared = value_of(store.get_by_alternate_id("b2"));
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->id == "a1" || shared->id == "a2");
  EXPECT_TRUE(value_of(store.exists_by_alternate_id("b2")));
}

TEST(AgentStoreTest, OptionalRefListsIgnoreAbsentFields) {
  InMemoryAgentRepository store;
  struct Row {
    std::string id;
    std::optional<std::string> first;
    std::optional<std::string> second;
  };
  // The rows cover absent, empty and present values in each ref field.
  const std::vector<Row> rows = {{"none", std::nullopt, std::nullopt},
                                 {"empty", "", std::nullopt},
                                 {"both", "r", "r"},
                                 {"second", std::nullopt, "r"}};
  for (const auto& row : rows) {
    auto r = AgentCase::make(row.id, "v");
    r.first_optional_ref = row.first;
    r.second_optional_ref = row.second;
    ASSERT_TRUE(store.create(r));
  }
  auto ids = [](std::vector<AgentRecord> records) {
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  // An empty first ref matches the empty query, and an absent one does not.
  EXPECT_EQ(ids(value_of(store.list_by_first_optional_ref(""))), std::vector<std::string>{"empty"});
  EXPECT_EQ(ids(value_of(store.list_by_first_optional_ref("r"))), std::vector<std::string>{"both"});
  EXPECT_EQ(ids(value_of(store.list_by_second_optional_ref("r"))),
            (std::vector<std::string>{"both", "second"}));
  // No record has an empty second ref, so the empty query finds nothing.
  EXPECT_TRUE(value_of(store.list_by_second_optional_ref("")).empty());
}

TEST(AgentStoreTest, CloneIsIndependentOfTheSourceAllocator) {
  // A record built on a short-lived memory resource must survive that resource in the store.
  InMemoryAgentRepository store;
  {
    // The monotonic resource lives only inside this block and is released at its end, before the
    // store is read.
    boost::json::monotonic_resource mr;
    auto r = AgentCase::make("a1", "v");
    // Built in place: an assignment would copy into the record's own (default) allocator.
    std::destroy_at(&r.metadata);
    std::construct_at(&r.metadata, boost::json::parse(R"({"k":"a long enough text to allocate"})"),
                      &mr);
    // Confirms the metadata really sits on mr before the record is handed over.
    ASSERT_EQ(r.metadata.storage().get(), &mr);
    // Even though the record is moved in, the store must end up with its own copy.
    ASSERT_TRUE(store.create(std::move(r)));
  }
  auto stored = value_of(store.get("a1"));
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->metadata.at("k").as_string(), "a long enough text to allocate");
  // The stored metadata uses the default storage, so reading it does not depend on mr, which is
  // already destroyed.
  EXPECT_EQ(stored->metadata.storage().get(), boost::json::storage_ptr().get());
}

}  // namespace
}  // namespace qv::engine::storage
