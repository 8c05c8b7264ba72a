/*
 * Tests for the logging layer: parsing filter directives into a LevelFilter, the TextFormatter's
 * line layout, write_all on pipes, the FmtSubscriber's per-event buffering, the process-wide
 * dispatcher, pieced debug texts and spans. Tests that install the global dispatcher fork first,
 * because installing it is once-only; the child folds its failed checks into its exit status for
 * the parent to read through waitpid. Pipe tests either read on a second thread or read only after
 * closing every write end, since read_all returns only at end of file.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/log.h"
#include "base/log_filter.h"
#include "base/log_fmt.h"

namespace {

using qv::log::DebugText;
using qv::log::Event;
using qv::log::Field;
using qv::log::Level;
using qv::log::LevelFilter;

// On a bad directive this records a failure without stopping the test, and falls back to the
// filter parsed from the empty string, which the cases below show passes nothing.
LevelFilter parse_ok(std::string_view text) {
  auto r = LevelFilter::parse(text);
  if (!r) {
    ADD_FAILURE() << text << ": " << r.error().message;
    return LevelFilter::parse("").value();
  }
  return std::move(r).value();
}

TEST(LevelFilter, DecidesByLongestMatchingTarget) {
  struct Probe {
    Level level;
    const char* target;
    bool enabled;
  };
  // max_level counts trace as 0 up to error as 4, with 5 for off, and is the most verbose level
  // any directive allows: "WARN,qv_apdp=Debug" gives 1 because qv_apdp allows debug. Level names
  // match in any case.
  struct Case {
    const char* directives;
    int max_level;
    std::vector<Probe> probes;
  } cases[] = {
      {"info", 2, {{Level::Debug, "a", false}, {Level::Info, "a", true}, {Level::Error, "", true}}},
      {"WARN,qv_apdp=Debug",
       1,
       {{Level::Info, "other", false},
        {Level::Debug, "qv_apdp", true},
        {Level::Debug, "qv_apdp::authz", true},
        {Level::Debug, "qv_apdpx", false},  // a prefix counts only up to a "::"
        {Level::Trace, "qv_apdp", false}}},
      {"qv_apdp=trace,qv_apdp::authz=error",
       0,
       {{Level::Warn, "qv_apdp::authz", false},
        {Level::Warn, "qv_apdp::authz::deep", false},
        {Level::Trace, "qv_apdp::other", true},
        {Level::Error, "unmatched", false}}},  // no catch-all directive: nothing else passes
      {"off,x=info", 2, {{Level::Error, "y", false}, {Level::Info, "x", true}}},
      {"off", 5, {{Level::Error, "x", false}}},
      {"", 5, {{Level::Error, "x", false}}},
      {" , ,debug,, ", 1, {{Level::Debug, "x", true}}},
      {"debug,error", 4, {{Level::Warn, "x", false}}},  // a repeated target: the last one counts
      {" a::b = trace ", 0, {{Level::Trace, "a::b::c", true}, {Level::Trace, "a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    const LevelFilter f = parse_ok(c.directives);
    EXPECT_EQ(f.max_level(), c.max_level);
    for (const auto& p : c.probes) {
      EXPECT_EQ(f.enabled(p.level, p.target), p.enabled)
          << qv::log::fmt_level(p.level) << " " << p.target;
    }
  }
}

// Messages quote the whole directive; "a=b=info" shows the split happens at the first '=', leaving
// "b=info" as the level.
TEST(LevelFilter, RejectsBadDirectives) {
  struct Case {
    const char* directives;
    const char* message;
  } cases[] = {
      {"info,foo=loud",
       "invalid filter directive 'foo=loud': unknown level 'loud' (expected trace, debug, info, "
       "warn, error or off)"},
      {"verbose",
       "invalid filter directive 'verbose': unknown level 'verbose' (expected trace, debug, info, "
       "warn, error or off)"},
      {"=info", "invalid filter directive '=info': the target before '=' is empty"},
      {"a=",
       "invalid filter directive 'a=': unknown level '' (expected trace, debug, info, warn, "
       "error or off)"},
      {"a=b=info",
       "invalid filter directive 'a=b=info': unknown level 'b=info' (expected trace, debug, info, "
       "warn, error or off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    auto r = LevelFilter::parse(c.directives);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(TextFormatter, LineLayout) {
  const uint8_t bytes[] = {1, 0xfe};
  // The fraction keeps six digits and cuts the rest: 123'456'789 ns prints as .123456, not
  // .123457.
  const qv::UtcTime now{1700000000, 123'456'789};
  // The expected lines show the level padded to five characters, plain strings quoted, debug and
  // error texts bare, and bytes as bracketed hex.
  struct Case {
    const char* name;
    bool colour;
    Level level;
    std::vector<Field> fields;
    std::string expected;
  } cases[] = {
      {"message first, then fields in order",
       false,
       Level::Info,
       {{"event_category", "lifecycle"},
        {"message", DebugText{"hello"}},
        {"n", -3},
        {"ok", true},
        {"f", 2.5},
        {"b", qv::log::Bytes{bytes}},
        {"e", qv::log::ErrorText{"boom"}},
        {"big", std::numeric_limits<unsigned __int128>::max()}},
       "2023-11-14T22:13:20.123456Z  INFO a::b: hello event_category=\"lifecycle\" n=-3 ok=true "
       "f=2.5 b=[01 fe] e=boom big=340282366920938463463374607431768211455\n"},
      {"no message",
       false,
       Level::Error,
       {{"k", "v"}},
       "2023-11-14T22:13:20.123456Z ERROR a::b: k=\"v\"\n"},
      {"control characters never split the line",
       false,
       Level::Warn,
       {{"message", DebugText{"two\nlines\r\t\x01"}}, {"s", "q\"\\\n"}},
       "2023-11-14T22:13:20.123456Z  WARN a::b: two\\nlines\\r\\t\\u{1} s=\"q\\\"\\\\\\n\"\n"},
      {"colour",
       true,
       Level::Warn,
       {{"message", DebugText{"m"}}, {"k", 1}},
       "\x1b[2m2023-11-14T22:13:20.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2ma::b:\x1b[0m m "
       "\x1b[3mk\x1b[0m=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    qv::log::TextFormatter(c.colour).format_at(Event{c.level, "a::b", c.fields}, now, out);
    EXPECT_EQ(out, c.expected);
  }
}

// Reads until end of file or error; end of file comes only once every write end of the pipe is
// closed.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(WriteAll, WritesEverythingThroughAFullPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Far more than a pipe holds, so the kernel takes it in several pieces.
  std::string data(1 << 20, 'a');
  // A digit every 4096 bytes, so a piece lost, repeated or reordered at a page edge changes the
  // compared text.
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>('0' + i % 10);
  std::string got;
  // The reader drains the pipe at the same time; without it write_all would block forever once the
  // pipe fills.
  std::thread reader([&] { got = read_all(p[0]); });
  EXPECT_TRUE(qv::log::write_all(p[1], data));
  close(p[1]);
  reader.join();
  close(p[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, ClosedPipeFailsWithoutKillingTheProcess) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With the read end closed, each write fails with EPIPE and raises SIGPIPE; the second call
  // checks a failure leaves write_all usable.
  close(p[0]);
  EXPECT_FALSE(qv::log::write_all(p[1], "lost\n"));  // SIGPIPE would end the test binary
  EXPECT_FALSE(qv::log::write_all(p[1], "lost too\n"));
  close(p[1]);
  // An invalid descriptor must also give false.
  EXPECT_FALSE(qv::log::write_all(-1, "x"));
}

TEST(WriteAll, ThreadHoldingThePipeSignalWritesToAClosedPipeAndKeepsItBlocked) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  bool wrote = true, still_blocked = false;
  std::thread([&] {
    qv::log::hold_pipe_signal_on_this_thread();
    wrote = qv::log::write_all(p[1], "lost\n");  // SIGPIPE would end the test binary
    sigset_t now;
    // A null new set makes pthread_sigmask only read the thread's mask, so this checks SIGPIPE is
    // still blocked after the write.
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    still_blocked = sigismember(&now, SIGPIPE) == 1;
  }).join();
  close(p[1]);
  EXPECT_FALSE(wrote);
  EXPECT_TRUE(still_blocked);
}

// A formatter that logs an event of its own through the same layer while formatting.
class ReenteringFormatter : public qv::log::EventFormatter {
 public:
  // Set after construction, because the subscriber takes ownership of the formatter it is built
  // with.
  qv::log::FmtSubscriber* layer = nullptr;
  // Mutable because format is const; only the first call, at depth 0, logs the inner event, so the
  // inner event does not nest forever.
  mutable int depth = 0;
  bool format(const Event& ev, std::string& out) const override {
    out.append("<");
    if (depth++ == 0) {
      const Field inner[] = {{"message", DebugText{"inner"}}};
      layer->event(Event{Level::Info, "t", inner});
    }
    for (const auto& f : ev.fields) out.append(std::get<DebugText>(f.value).text);
    out.append(">\n");
    return true;
  }
};

class FailingFormatter : public qv::log::EventFormatter {
 public:
  // The text is appended even when false is returned, so the test can see the subscriber discard a
  // failed line's partial output.
  bool format(const Event& ev, std::string& out) const override {
    out.append(std::get<DebugText>(ev.fields[0].value).text);
    out.append("\n");
    return ev.fields[0].name != "fail";
  }
};

TEST(FmtSubscriber, OneLinePerEventInItsOwnBuffer) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  {
    auto fmt = std::make_unique<ReenteringFormatter>();
    // Kept so the formatter can be reached after its unique_ptr is moved into the subscriber.
    ReenteringFormatter* raw = fmt.get();
    qv::log::FmtSubscriber layer(parse_ok("info"), std::move(fmt), p[1]);
    raw->layer = &layer;
    const Field outer[] = {{"message", DebugText{"outer"}}};
    layer.event(Event{Level::Info, "t", outer});
    // The second outer event logs no inner one, since depth is already past 0.
    layer.event(Event{Level::Info, "t", outer});
  }
  {
    qv::log::FmtSubscriber layer(parse_ok("info"), std::make_unique<FailingFormatter>(), p[1]);
    const Field failing[] = {{"fail", DebugText{"dropped"}}};
    const Field fine[] = {{"ok", DebugText{"kept"}}};
    layer.event(Event{Level::Info, "t", failing});
    layer.event(Event{Level::Info, "t", fine});
  }
  close(p[1]);
  // The inner event is written whole and first; the outer line is not disturbed by it, and a
  // failed format leaves nothing behind for the next event.
  EXPECT_EQ(read_all(p[0]), "<inner>\n<outer>\n<outer>\nkept\n");
  close(p[0]);
}

// A failed write costs that one line: the buffer is cleared, so the next line goes out alone.
TEST(FmtSubscriber, FailedWriteLosesOnlyItsLine) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Duplicating then closing leaves a descriptor number that is currently invalid.
  const int fd = dup(p[1]);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(close(fd), 0);  // writes to `fd` now fail
  qv::log::FmtSubscriber layer(parse_ok("info"), std::make_unique<FailingFormatter>(), fd);
  const Field lost[] = {{"ok", DebugText{"lost"}}};
  const Field kept[] = {{"ok", DebugText{"kept"}}};
  layer.event(Event{Level::Info, "t", lost});
  // Makes the same number name the pipe again, so the subscriber's next write succeeds without it
  // being told.
  ASSERT_EQ(dup2(p[1], fd), fd);
  layer.event(Event{Level::Info, "t", kept});
  close(fd);
  close(p[1]);
  EXPECT_EQ(read_all(p[0]), "kept\n");
  close(p[0]);
}

// A dispatcher that counts what reaches it.
class CountingSubscriber : public qv::log::Subscriber {
 public:
  // Lets through info and above for every target but "hidden"; max_level 2 is what the global
  // maximum becomes on install, as checked below.
  explicit CountingSubscriber(int* count) : count_(count) {}
  bool enabled(Level level, std::string_view target) const override {
    return level >= Level::Info && target != "hidden";
  }
  void event(const Event&) override { ++*count_; }
  int max_level() const override { return 2; }

 private:
  int* count_;
};

// The dispatcher is process-wide and once-only, so this runs in a child process.
TEST(Dispatcher, InstallsOnceAndFiltersByTarget) {
  // The child ends with _exit so no test framework teardown or static destructors run in it.
  const pid_t pid = fork();
  if (pid == 0) {
    // Static, because the installed subscriber keeps this pointer and is never removed.
    static int count = 0;
    int fails = 0;
    auto check = [&](bool ok) { fails += ok ? 0 : 1; };
    check(!qv::log::has_dispatcher());
    // Before any install the global maximum is off, so even errors are rejected.
    check(qv::log::detail::g_max_level.load() == qv::log::kLevelOff);
    check(!qv::log::level_enabled(Level::Error));
    qv::log::event(Level::Error, "t", {{"message", DebugText{"dropped"}}});  // nobody listens
    check(qv::log::set_global_default(std::make_unique<CountingSubscriber>(&count)));
    check(qv::log::has_dispatcher());
    // A second install and a null install are both refused, leaving the first subscriber in place.
    check(!qv::log::set_global_default(std::make_unique<CountingSubscriber>(&count)));
    check(!qv::log::set_global_default(nullptr));
    check(qv::log::detail::g_max_level.load() == 2);
    check(!qv::log::level_enabled(Level::Debug) && qv::log::level_enabled(Level::Info));
    check(qv::log::enabled(Level::Warn, "t") && !qv::log::enabled(Level::Warn, "hidden"));
    check(!qv::log::enabled(Level::Debug, "t"));
    // Of these three, only the first reaches the subscriber: the second is below the maximum
    // level, the third is refused by target.
    QV_LOG(Level::Info, "t", {"message", DebugText{"counted"}});
    QV_LOG(Level::Debug, "t", {"message", DebugText{"below max level"}});
    QV_LOG(Level::Info, "hidden", {"message", DebugText{"target filtered"}});
    check(count == 1);
    _exit(fails);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child";
}

// Records the message's pieces and whole text, and takes pieced texts or not as told.
class PieceRecorder : public qv::log::Subscriber {
 public:
  PieceRecorder(bool takes, size_t* pieces, std::string* text)
      : takes_(takes), pieces_(pieces), text_(text) {}
  bool enabled(Level, std::string_view) const override { return true; }
  void event(const Event& ev) override {
    // Reads only the first field, which the test always makes the pieced message.
    const auto& d = std::get<DebugText>(ev.fields[0].value);
    *pieces_ = d.pieces.size();
    *text_ = qv::log::whole_text(d);
  }
  int max_level() const override { return 0; }
  bool takes_pieced_text() const override { return takes_; }

 private:
  bool takes_;
  size_t* pieces_;
  std::string* text_;
};

// A debug text of pieces reaches a dispatcher as pieces only when it takes them, and shows its
// whole text wherever it is not written from its pieces.
TEST(PiecedText, PiecesOnlyForDispatchersThatTakeThem) {
  const boost::json::value context = boost::json::object{{"k", "v\"\n"}, {"n", 1}};
  // A piece holds either literal text or a pointer to a JSON value; the whole text writes the
  // value compactly, as the expected string shows.
  const qv::log::TextPiece pieces[] = {{"context="}, {{}, &context}, {", end\t"}};
  const std::string whole = "context={\"k\":\"v\\\"\\n\",\"n\":1}, end\t";
  const DebugText pieced{{}, pieces};
  EXPECT_EQ(qv::log::whole_text(pieced), whole);
  EXPECT_EQ(qv::log::whole_text(DebugText{"plain"}), "plain");

  const qv::UtcTime now{1700000000, 0};
  std::string from_pieces;
  std::string from_whole;
  const Field with_pieces[] = {{"message", pieced}, {"f", pieced}};
  const Field with_whole[] = {{"message", DebugText{whole}}, {"f", DebugText{whole}}};
  qv::log::TextFormatter(false).format_at(Event{Level::Info, "t", with_pieces}, now, from_pieces);
  qv::log::TextFormatter(false).format_at(Event{Level::Info, "t", with_whole}, now, from_whole);
  // The formatter writes the same line whether a debug text arrives as pieces or already joined.
  EXPECT_EQ(from_pieces, from_whole);
  const qv::log::Span span(Level::Info, "t", "s", {{"f", pieced}});
  // A span stores its fields as strings, so a pieced text is stored as its whole text.
  EXPECT_EQ(span.fields().at(0).second, whole);

  for (const bool takes : {false, true}) {
    // The dispatcher is process-wide and once-only, so each runs in a child process.
    const pid_t pid = fork();
    if (pid == 0) {
      // Statics so the recorder's pointers stay valid; 99 matches neither expected count, so an
      // event that never arrives fails the check.
      static size_t got_pieces = 99;
      static std::string got_text;
      qv::log::set_global_default(std::make_unique<PieceRecorder>(takes, &got_pieces, &got_text));
      {
        const qv::log::PiecedText message(pieces);
        qv::log::event(Level::Info, "t", {{"message", message.debug_text()}});
      }
      // A dispatcher that does not take pieces sees none, but the text it reads is the same.
      _exit(got_text == whole && got_pieces == (takes ? 3u : 0u) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "takes pieces: " << takes;
  }
}

TEST(Span, RecordsAndReplacesFields) {
  // Record replaces an existing field in place and appends a new one; the integer 7 is stored as
  // "7".
  qv::log::Span span(Level::Info, "t", "request", {{"id", 7}, {"who", "me"}});
  span.record("who", "you");
  span.record("extra", "x");
  EXPECT_EQ(span.name(), "request");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(span.fields(), (std::vector<P>{{"id", "7"}, {"who", "you"}, {"extra", "x"}}));
}

TEST(LevelName, Names) {
  // Names carry no padding; the padding seen in formatted lines comes from the formatter.
  EXPECT_EQ(qv::log::fmt_level(Level::Trace), "TRACE");
  EXPECT_EQ(qv::log::fmt_level(Level::Debug), "DEBUG");
  EXPECT_EQ(qv::log::fmt_level(Level::Info), "INFO");
  EXPECT_EQ(qv::log::fmt_level(Level::Warn), "WARN");
  EXPECT_EQ(qv::log::fmt_level(Level::Error), "ERROR");
}

}  // namespace
