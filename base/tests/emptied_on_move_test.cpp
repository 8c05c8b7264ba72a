// Moves that leave nothing behind: the source of a move holds no value and no storage of it
// afterwards, so that only the value moved to decides where its memory is released.
#include "base/emptied_on_move.h"

#include "base/tests/telling_arena.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace qv {
namespace {

// Counts the instances alive, so that a moved-from value left behind shows.
struct Counted {
  Counted(int v, int* live) : value(v), live(live) { ++*live; }
  Counted(const Counted& o) : value(o.value), live(o.live) { ++*live; }
  Counted(Counted&& o) noexcept : value(o.value), live(o.live) { ++*live; }
  Counted& operator=(const Counted&) = default;
  Counted& operator=(Counted&&) noexcept = default;
  ~Counted() { --*live; }
  int value;
  int* live;
};

static_assert(noexcept(move_out(std::declval<std::optional<Counted>&>())));
static_assert(noexcept(move_out(std::declval<boost::json::object&>())));
static_assert(std::is_nothrow_move_constructible_v<EmptiedOnMove<Counted>>);
static_assert(std::is_nothrow_move_assignable_v<EmptiedOnMove<Counted>>);

TEST(EmptiedOnMove, TheSourceIsEmptyAndItsValueDestroyedAtOnce) {
  enum class How { Construct, AssignToEmpty, AssignOverAValue, MoveOutOfTheBase };
  struct Case {
    const char* name;
    How how;
  } cases[] = {{"move construction", How::Construct},
               {"move assignment to an empty one", How::AssignToEmpty},
               {"move assignment over a value", How::AssignOverAValue},
               {"move_out of its optional base", How::MoveOutOfTheBase}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int live = 0;
    {
      EmptiedOnMove<Counted> from(std::in_place, 7, &live);
      std::optional<Counted> to;
      switch (c.how) {
        case How::Construct:
          to = EmptiedOnMove<Counted>(std::move(from));
          break;
        case How::AssignToEmpty: {
          EmptiedOnMove<Counted> target;
          target = std::move(from);
          to = std::move(target);
          break;
        }
        case How::AssignOverAValue: {
          EmptiedOnMove<Counted> target(std::in_place, 1, &live);
          target = std::move(from);
          to = std::move(target);
          break;
        }
        case How::MoveOutOfTheBase:
          to = move_out(static_cast<std::optional<Counted>&>(from));
          break;
      }
      EXPECT_FALSE(from.has_value());
      ASSERT_TRUE(to.has_value());
      EXPECT_EQ(to->value, 7);
      EXPECT_EQ(live, 1) << "only the value moved to is alive";
    }
    EXPECT_EQ(live, 0);
  }
}

TEST(EmptiedOnMove, MovingOntoItselfKeepsTheValue) {
  int live = 0;
  EmptiedOnMove<Counted> v(std::in_place, 3, &live);
  auto& same = v;
  v = std::move(same);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->value, 3);
  EXPECT_EQ(live, 1);
}

// A JSON container moved out is rebuilt on the default resource: the arena goes with the value
// moved to, and is released when that value goes, though the source is still there.
TEST(EmptiedOnMove, AJsonContainerMovedOutLetsGoOfItsArena) {
  bool released = false;
  boost::json::object from(
      boost::json::make_shared_resource<testing::TellingArena>([&] { released = true; }));
  from["k"] = std::string(100, 'v');
  const boost::json::memory_resource* arena = from.storage().get();
  {
    boost::json::object out = move_out(from);
    EXPECT_EQ(out.storage().get(), arena);
    EXPECT_EQ(out.at("k").as_string(), std::string(100, 'v'));
    EXPECT_TRUE(from.empty());
    EXPECT_EQ(from.storage().get(), boost::json::storage_ptr().get());
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released) << "the moved-from source still holds the arena";
  from["again"] = 1;  // the source is an ordinary object again
  EXPECT_EQ(from.size(), 1u);
}

}  // namespace
}  // namespace qv
