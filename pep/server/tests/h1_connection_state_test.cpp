// The HTTP/1.1 connection's two small states: its lingering close gives a slot back only when it
// held one, and only once; its client is watched by one wait for readiness or by the loop's
// HangupWatch, never both, and a read is tried before a wait only when bytes may be there.
#include "pep/server/h1_connection.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::pep {
namespace {

// Steps: U a refusal leaves its request unread, H a lingering slot is taken, E the close.
TEST(H1Linger, GivesASlotBackOnlyWhenItHeldOneAndOnlyOnce) {
  struct Case {
    const char* steps;
    bool unread_at_close;  // what after_flush would have seen just before the close
    bool slot_back;        // what the close gives back
  };
  const std::vector<Case> cases = {
      {"E", false, false},    // closed with nothing refused
      {"UE", true, false},    // refused; no slot was free, so closed at once
      {"UUE", true, false},   // refused twice over: still one request unread
      {"UHE", false, true},   // refused, lingered, closed
      {"HE", false, true},    // a reply that closes on requests sent ahead lingers too
      {"UHUE", false, true},  // nothing refused while lingering takes its slot away
      {"UEU", true, false},   // a refusal after the close neither holds nor gives a slot
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    H1Linger linger;
    bool closed = false, unread_at_close = false;
    for (const char* s = c.steps; *s != '\0'; ++s) {
      switch (*s) {
        case 'U':
          linger.leave_unread();
          break;
        case 'H':
          linger.hold_slot();
          break;
        case 'E':
          if (closed) {
            EXPECT_FALSE(linger.end()) << "a second close gave a slot back";
            break;
          }
          closed = true;
          unread_at_close = linger.unread();
          EXPECT_EQ(linger.end(), c.slot_back);
          break;
      }
    }
    EXPECT_EQ(unread_at_close, c.unread_at_close);
    EXPECT_FALSE(linger.end()) << "closed again, it gave a slot back";
    EXPECT_FALSE(linger.unread()) << "a closed connection still lingers for its request";
  }
}

// What it drops is bounded by kLingerBytes: the byte that goes past it ends the connection,
// and so does every one after.
TEST(H1Linger, DropsUpToItsBoundAndNoFurther) {
  H1Linger linger;
  EXPECT_TRUE(linger.dropped(0));
  EXPECT_TRUE(linger.dropped(kLingerBytes - 1));
  EXPECT_TRUE(linger.dropped(1)) << "exactly the bound is still within it";
  EXPECT_FALSE(linger.dropped(1));
  EXPECT_FALSE(linger.dropped(0));
}

// Steps: W the watch's wait goes out, B it comes back, S bytes sent ahead and the HangupWatch
// takes the socket, s the HangupWatch refuses it, X the watch stops (next request or close),
// r a read took all there was, R a wait for readiness ended.
TEST(H1Readiness, WatchesByOneWaitOrByTheHangupWatchNeverBoth) {
  struct Case {
    const char* steps;
    bool watching, hangup_watched, maybe_readable;
  };
  // Untouched, the listener's read may have left bytes in the socket: a read comes first.
  const std::vector<Case> cases = {
      {"", false, false, true},
      {"r", false, false, false},
      {"rR", false, false, true},
      {"W", true, false, true},
      {"WB", false, false, true},
      {"rWBS", true, true, true},    // bytes sent ahead: the next read is tried first
      {"rWBs", false, false, true},  // even when the HangupWatch refused the socket
      {"WBSB", true, true, true},    // a stale wait back leaves the HangupWatch be
      {"WBSX", false, false, true},
      {"WBSXW", true, false, true},  // the next request's watch waits again
      {"WBSXWB", false, false, true},
      {"WX", true, false, true},  // a wait outlives its request, for the next one
      {"WBSr", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    H1Readiness r;
    for (const char* s = c.steps; *s != '\0'; ++s) {
      switch (*s) {
        case 'W':
          ASSERT_FALSE(r.watching()) << "a second wait while the client is watched";
          r.wait_out();
          break;
        case 'B':
          r.wait_back();
          break;
        case 'S':
          r.sent_ahead(true);
          break;
        case 's':
          r.sent_ahead(false);
          break;
        case 'X':
          r.unwatch_hangup();
          break;
        case 'r':
          r.after_read(false);
          break;
        case 'R':
          r.readable();
          break;
      }
    }
    EXPECT_EQ(r.watching(), c.watching);
    EXPECT_EQ(r.hangup_watched(), c.hangup_watched);
    EXPECT_EQ(r.maybe_readable(), c.maybe_readable);
    // Taken out of the HangupWatch only when it was in it, and once: the watch forgets the
    // socket once, before it closes.
    EXPECT_EQ(r.unwatch_hangup(), c.hangup_watched);
    EXPECT_FALSE(r.unwatch_hangup());
    EXPECT_FALSE(r.hangup_watched());
    EXPECT_EQ(r.watching(), c.watching && !c.hangup_watched);
  }
}

}  // namespace
}  // namespace qv::pep
