// A decision travels from the engine's thread to the loop's through several moves (the job's
// result, the reply callback's parameter, the handler posted to the loop). Each arena it holds
// must be freed by whoever holds the value moved to, never by a moved-from copy left behind on
// the other thread: these tests check that no move leaves a reference to either arena.
#include "pep/mcp/runtime_api.h"

#include "base/tests/telling_arena.h"

#include <boost/json/serialize.hpp>
#include <boost/json/storage_ptr.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using qv::Decision;
using qv::DeferredObject;
using qv::pep::AuthorizationResult;
using qv::pep::PepAuthorizationRequest;
using qv::pep::PepDecision;

boost::json::object object_in_arena(bool* released) {
  boost::json::object o(boost::json::make_shared_resource<qv::testing::TellingArena>(
      [released] { *released = true; }));
  o["mcp"] = boost::json::object{{"tool", "t"}, {"arguments", boost::json::array{1, "two"}}};
  return o;
}

// A decision whose details and handed-back request each live in an arena of their own.
PepDecision decision_in_arenas(bool* details_released, bool* request_released) {
  PepDecision d{"reason", DeferredObject(object_in_arena(details_released)), Decision::Allow};
  PepAuthorizationRequest request;
  request.action = "t";
  d.handed_back.emplace(std::move(request));
  std::destroy_at(&d.handed_back->context);
  std::construct_at(&d.handed_back->context, object_in_arena(request_released));
  return d;
}

// Each way a decision is moved on its way to the loop: the moved-to value, destroyed first,
// must take both arenas with it while the moved-from source is still alive.
TEST(DecisionHandover, NoMoveLeavesAnArenaBehind) {
  struct Case {
    const char* name;
    std::function<void(PepDecision& from)> move_and_drop;
  } cases[] = {
      {"decision moved", [](PepDecision& from) { PepDecision to(std::move(from)); }},
      {"decision move-assigned",
       [](PepDecision& from) {
         PepDecision to{"", {}, Decision::Deny};
         to = std::move(from);
       }},
      {"result built from the decision",
       [](PepDecision& from) { AuthorizationResult to(std::move(from)); }},
      {"result moved",
       [](PepDecision& from) {
         AuthorizationResult first(std::move(from));
         AuthorizationResult to(std::move(first));
         first = AuthorizationResult(PepDecision{});  // the moved-from one is reused, not dropped
         (void)to;
       }},
      {"details and request moved out one by one",
       [](PepDecision& from) {
         DeferredObject details(std::move(from.details));
         std::optional<PepAuthorizationRequest> request = qv::move_out(from.handed_back);
       }},
      {"a lambda capture, as posted to the loop",
       [](PepDecision& from) {
         auto handler = [d = std::move(from)] { return d.reason.size(); };
         auto posted = std::move(handler);
         (void)posted();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool details_released = false;
    bool request_released = false;
    PepDecision from = decision_in_arenas(&details_released, &request_released);
    c.move_and_drop(from);
    EXPECT_TRUE(details_released) << "a moved-from decision still holds the details' arena";
    EXPECT_TRUE(request_released) << "a moved-from decision still holds the request's arena";
  }
}

// The arenas are still there while the value moved to lives, and the moved-to value is whole.
TEST(DecisionHandover, TheMovedToValueKeepsItsArenasAndContents) {
  bool details_released = false;
  bool request_released = false;
  PepDecision from = decision_in_arenas(&details_released, &request_released);
  {
    PepDecision to(std::move(from));
    EXPECT_FALSE(details_released);
    EXPECT_FALSE(request_released);
    ASSERT_TRUE(to.handed_back.has_value());
    EXPECT_EQ(to.handed_back->action, "t");
    EXPECT_EQ(boost::json::serialize(to.handed_back->context),
              R"({"mcp":{"tool":"t","arguments":[1,"two"]}})");
    EXPECT_EQ(boost::json::serialize(to.details.get()),
              R"({"mcp":{"tool":"t","arguments":[1,"two"]}})");
    EXPECT_FALSE(from.handed_back.has_value());
    EXPECT_TRUE(from.details.empty());
  }
  EXPECT_TRUE(details_released);
  EXPECT_TRUE(request_released);
}

}  // namespace
