#include "engine/authz/agent_cache.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/error.h"
#include "engine/storage/memory.h"

namespace qv::engine::authz {
namespace {

using storage::RepoResult;

// A repository that answers from a map, counts its calls and can fail either lookup.
class FakeAgents final : public storage::AgentRepository {
 public:
  RepoResult<std::optional<AgentRecord>> get(std::string_view id) const override {
    ++gets;
    if (fail_get) return qv::unexpected(ApdpError::Database("down"));
    return inner.get(id);
  }
  RepoResult<std::optional<AgentRecord>> get_by_alternate_id(std::string_view alt) const override {
    ++alternate_gets;
    if (fail_alternate) return qv::unexpected(ApdpError::Database("down"));
    return inner.get_by_alternate_id(alt);
  }
  RepoResult<std::vector<AgentRecord>> list() const override { return inner.list(); }
  RepoResult<AgentRecord> create(AgentRecord r) override { return inner.create(std::move(r)); }
  RepoResult<AgentRecord> update(AgentRecord r) override { return inner.update(std::move(r)); }
  RepoResult<bool> remove(std::string_view id) override { return inner.remove(id); }
  RepoResult<std::vector<AgentRecord>> list_by_first_optional_ref(
      std::string_view ref) const override {
    return inner.list_by_first_optional_ref(ref);
  }
  RepoResult<std::vector<AgentRecord>> list_by_second_optional_ref(
      std::string_view ref) const override {
    return inner.list_by_second_optional_ref(ref);
  }

  storage::InMemoryAgentRepository inner;
  mutable int gets = 0;
  mutable int alternate_gets = 0;
  bool fail_get = false;
  bool fail_alternate = false;
};

AgentRecord agent(std::string id, std::string alternate, TrustState state) {
  AgentRecord r;
  r.id = std::move(id);
  r.alternate_id = std::move(alternate);
  r.trust_state = state;
  return r;
}

TEST(AgentCacheTest, CachedAnswersFromCopiesFirst) {
  FakeAgents repo;
  ASSERT_TRUE(repo.create(agent("a1", "alt1", TrustState::Trusted)));
  AgentCache cache;

  // A miss asks both lookups for an alternate id, then stores the record under its own id.
  auto found = cache.cached(repo, "alt1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "a1");
  EXPECT_EQ(repo.gets, 1);
  EXPECT_EQ(repo.alternate_gets, 1);
  EXPECT_TRUE(cache.peek("a1"));
  EXPECT_FALSE(cache.peek("alt1"));

  // Both the key and the alternate id now hit without the repository.
  EXPECT_TRUE(cache.cached(repo, "a1"));
  EXPECT_TRUE(cache.cached(repo, "alt1"));
  EXPECT_EQ(repo.gets, 1);
  EXPECT_EQ(repo.alternate_gets, 1);

  // Unknown ids go to the repository and store nothing.
  EXPECT_FALSE(cache.cached(repo, "nobody"));
  EXPECT_EQ(repo.gets, 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(AgentCacheTest, FetchAlwaysAsksTheRepository) {
  FakeAgents repo;
  ASSERT_TRUE(repo.create(agent("a1", "", TrustState::Trusted)));
  AgentCache cache;
  ASSERT_TRUE(cache.fetch(repo, "a1"));
  ASSERT_TRUE(repo.update(agent("a1", "", TrustState::Revoked)));
  const auto updated = cache.fetch(repo, "a1");
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->trust_state, TrustState::Revoked);
  EXPECT_EQ(cache.peek("a1")->trust_state, TrustState::Revoked);
  EXPECT_EQ(repo.gets, 2);

  // Deleted from the repository: fetch finds nothing, the stale copy stays.
  ASSERT_TRUE(repo.remove("a1").has_value());
  EXPECT_FALSE(cache.fetch(repo, "a1"));
  EXPECT_TRUE(cache.peek("a1"));
}

TEST(AgentCacheTest, RepositoryErrorsCountAsNoRecord) {
  FakeAgents repo;
  ASSERT_TRUE(repo.create(agent("a1", "x", TrustState::Trusted)));
  AgentCache cache;
  repo.fail_get = true;
  const auto found = cache.fetch(repo, "x");  // the alternate lookup still answers
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "a1");
  EXPECT_TRUE(cache.peek("a1"));

  AgentCache empty;
  repo.fail_alternate = true;
  EXPECT_FALSE(empty.fetch(repo, "x"));
  EXPECT_FALSE(empty.cached(repo, "x"));
  EXPECT_EQ(empty.size(), 0u);
}

}  // namespace
}  // namespace qv::engine::authz
