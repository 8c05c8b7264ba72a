// The per-decision storage helpers: a list kept in place until it outgrows its room, and texts
// a thread lends out and takes back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/scratch.h"

namespace qv {
namespace {

// Past its room, the list moves to the heap with every element in its place, and keeps
// working there: pushes, pops, clearing and pushing again.
TEST(InlineVector, KeepsItsElementsAcrossTheMoveToTheHeap) {
  constexpr std::size_t kRoom = 4;
  for (std::size_t n : {std::size_t{0}, kRoom - 1, kRoom, kRoom + 1, 3 * kRoom + 2}) {
    SCOPED_TRACE(n);
    for (bool reserve_first : {false, true}) {
      InlineVector<std::pair<int, int>, kRoom> list;
      if (reserve_first) list.reserve(n);
      for (std::size_t i = 0; i < n; ++i) list.emplace_back(static_cast<int>(i), -1);
      ASSERT_EQ(list.size(), n);
      for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(list[i].first, static_cast<int>(i));
      EXPECT_EQ(static_cast<std::size_t>(list.end() - list.begin()), n);
      if (n == 0) continue;
      list.pop_back();
      EXPECT_EQ(list.size(), n - 1);
      list.clear();
      EXPECT_TRUE(list.empty());
      for (int i = 0; i < 2 * static_cast<int>(kRoom); ++i) list.push_back({i, i});
      EXPECT_EQ(list.front().first, 0);
      EXPECT_EQ(list.back().first, 2 * static_cast<int>(kRoom) - 1);
    }
  }
}

// Texts lent at once are distinct, more of them than the thread keeps included; one given
// back comes out again empty; a moved one stays lent until its last holder goes.
// Dropping room past 64 bytes, so that the test sees the trim run on the thread's own value.
void trim_text(std::string& text) {
  if (text.capacity() > 64) std::string().swap(text);
}
using TextLease = ThreadLease<std::string, trim_text>;

TEST(ThreadLease, OneUserAtATimeKeepsTheThreadsValue) {
  const std::string* threads = nullptr;
  {
    TextLease outer;
    outer.get().assign("kept");
    threads = &outer.get();
    TextLease nested;  // while the thread's value is lent out
    EXPECT_NE(&nested.get(), threads);
    EXPECT_TRUE(nested.get().empty());
  }
  {
    TextLease again;
    EXPECT_EQ(&again.get(), threads);
    EXPECT_EQ(again.get(), "kept");  // what it holds stays, room included
    again.get().assign(1000, 'x');
  }
  TextLease trimmed;
  EXPECT_EQ(&trimmed.get(), threads);
  EXPECT_TRUE(trimmed.get().empty());
  EXPECT_LE(trimmed.get().capacity(), 64u);
}

TEST(ScratchString, LentTextsAreDistinctAndComeBackEmpty) {
  std::vector<std::unique_ptr<ScratchString>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<ScratchString>());
    held.back()->text() = "text " + std::to_string(i);
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(held[i]->text(), "text " + std::to_string(i));

  ScratchString moved(std::move(*held[0]));
  held.clear();
  EXPECT_EQ(moved.text(), "text 0");
  {
    ScratchString other;
    EXPECT_TRUE(other.text().empty());
    other.text() = "other";
    EXPECT_EQ(moved.text(), "text 0");
  }
  ScratchString again;
  EXPECT_TRUE(again.text().empty());
}

// A text grown past what the thread keeps is given back when it returns.
TEST(ScratchString, LargeTextsAreNotKept) {
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<ScratchString>> all;
    for (int i = 0; i < 4; ++i) {
      all.push_back(std::make_unique<ScratchString>());
      all.back()->text().assign(2 * ScratchString::kKeepBytes, 'x');
    }
  }
  std::vector<std::unique_ptr<ScratchString>> after;
  for (int i = 0; i < 4; ++i) {
    after.push_back(std::make_unique<ScratchString>());
    EXPECT_LE(after.back()->text().capacity(), ScratchString::kKeepBytes);
  }
}

}  // namespace
}  // namespace qv
