// An h2 stream's stage: which moves its one setter takes, and which it ignores.
#include "pep/server/h2_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::pep {
namespace {

using Stage = H2Stream::Stage;

// A fresh stream brought to `stage` by the moves that lead there.
void bring_to(H2Stream& st, Stage stage) {
  const std::vector<Stage> path = {Stage::Dispatched, Stage::Answered, Stage::Closed};
  for (Stage s : path) {
    if (st.stage() == stage) return;
    ASSERT_TRUE(st.move_to(s));
  }
  ASSERT_EQ(st.stage(), stage);
}

// Every move from every stage: only forward moves are taken (Answered straight from Receiving
// too, and Closed from anywhere open); the rest leave the stage as it was.
TEST(H2StreamStage, OnlyForwardMovesAreTaken) {
  const std::vector<Stage> all = {Stage::Receiving, Stage::Dispatched, Stage::Answered,
                                  Stage::Closed};
  struct Case {
    Stage from;
    Stage to;
    bool taken;
  };
  const std::vector<Case> cases = {
      {Stage::Receiving, Stage::Receiving, false},  {Stage::Receiving, Stage::Dispatched, true},
      {Stage::Receiving, Stage::Answered, true},    {Stage::Receiving, Stage::Closed, true},
      {Stage::Dispatched, Stage::Receiving, false}, {Stage::Dispatched, Stage::Dispatched, false},
      {Stage::Dispatched, Stage::Answered, true},   {Stage::Dispatched, Stage::Closed, true},
      {Stage::Answered, Stage::Receiving, false},   {Stage::Answered, Stage::Dispatched, false},
      {Stage::Answered, Stage::Answered, false},    {Stage::Answered, Stage::Closed, true},
      {Stage::Closed, Stage::Receiving, false},     {Stage::Closed, Stage::Dispatched, false},
      {Stage::Closed, Stage::Answered, false},      {Stage::Closed, Stage::Closed, false},
  };
  ASSERT_EQ(cases.size(), all.size() * all.size());
  for (const Case& c : cases) {
    H2Stream st;
    bring_to(st, c.from);
    EXPECT_EQ(st.move_to(c.to), c.taken)
        << static_cast<int>(c.from) << " -> " << static_cast<int>(c.to);
    EXPECT_EQ(st.stage(), c.taken ? c.to : c.from);
    EXPECT_EQ(st.closed(), st.stage() == Stage::Closed);
  }
}

}  // namespace
}  // namespace qv::pep
