// The audit record and the sink that writes it: its file, its lines kept whole under
// concurrent writers, and what it does with a write that fails or is cut short.
#include "pep/mcp/audit.h"

#include "pep/mcp/jsonrpc.h"
#include "pep/mcp/tests/parse_request.h"
#include "pep/tests/test_support.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qv::pep {
namespace {

using testing::parse;

std::vector<std::string> keys_of(const std::string& line) {
  std::vector<std::string> out;
  const boost::json::value v = boost::json::parse(line);
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

TEST(AuditRecord, KeysInFixedOrderAndOnlyWhenPresent) {
  IdentityHeaders none;
  const auto bare = parse(R"({"id":7,"method":"tools/call","params":{}})");
  EXPECT_EQ(audit_record_json("2026-12-10T16:05:09+00:00", bare, none, std::nullopt, Decision::Deny,
                              "missing params.name", "up", 1500),
            R"({"timestamp":"2026-12-10T16:05:09+00:00","json_rpc_request_id":"7",)"
            R"("principal":"Agent::\"unattributed\"","mcp_method":"tools/call","upstream":"up",)"
            R"("decision":"deny","reason":"missing params.name","authorization_latency_us":1500})");

  IdentityHeaders all{"ag", "pr", "ex", "pex", "se", "ta"};
  const auto full = parse(
      R"({"id":"abc","method":"tools/call","params":{"name":"t","_meta":{"traceparent":"00-1","io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})");
  const std::string line =
      audit_record_json("T", full, all, std::string("t"), Decision::Allow, "", "up", 0);
  EXPECT_EQ(keys_of(line), (std::vector<std::string>{
                               "timestamp", "json_rpc_request_id", "quorvane_execution_id",
                               "quorvane_parent_execution_id", "principal", "agent_id", "task_id",
                               "protocol_version", "mcp_method", "tool", "upstream", "decision",
                               "reason", "authorization_latency_us", "traceparent"}));
  EXPECT_NE(line.find(R"("principal":"Agent::\"pr\"")"), std::string::npos);

  // Non-string _meta members, an array params and a null id leave their keys out.
  for (
      const char* body :
      {R"({"id":null,"method":"tools/call","params":{"_meta":{"traceparent":1,"io.modelcontextprotocol/protocolVersion":2026}}})",
       R"({"method":"tools/call","params":[1]})",
       R"({"method":"tools/call","params":{"_meta":"x"}})"}) {
    EXPECT_EQ(keys_of(audit_record_json("T", parse(body), none, std::nullopt, std::nullopt, "r",
                                        "up", 0)),
              (std::vector<std::string>{"timestamp", "principal", "mcp_method", "upstream",
                                        "decision", "reason", "authorization_latency_us"}))
        << body;
  }
}

// Only Allow permits; a halting decision is a deny; no decision at all is an error.
TEST(AuditRecord, DecisionLabels) {
  const std::pair<std::optional<Decision>, std::string_view> cases[] = {
      {Decision::Allow, "permit"},      {Decision::Deny, "deny"},
      {Decision::Terminate, "deny"},    {Decision::Quarantine, "deny"},
      {Decision::SeverSubtree, "deny"}, {Decision::Revoke, "deny"},
      {std::nullopt, "error"},
  };
  const auto req = parse(R"({"method":"tools/call"})");
  for (const auto& [decision, label] : cases) {
    EXPECT_EQ(fmt_audit_decision(decision), label);
    const auto line =
        boost::json::parse(audit_record_json("T", req, {}, "t", decision, "r", "up", 0));
    EXPECT_EQ(line.at("decision").as_string(), label);
  }
}

TEST(AuditRecord, LatencyCountsWholeMicrosecondsSinceStart) {
  testing::capture();
  const std::string path = testing::fresh_temp("latency.jsonl");
  auto sink = AuditSink::open_file(path);
  auto& file = sink.value();
  const auto req = parse(R"({"method":"tools/call"})");
  record_audit(*file, "up", req, {}, std::nullopt, Decision::Deny, "r",
               std::chrono::steady_clock::now() + std::chrono::seconds(5));  // clock "behind"
  const auto text = testing::read_file(path);
  EXPECT_NE(text.find("\"authorization_latency_us\":0}"), std::string::npos) << text;
}

TEST(AuditSink, OpensWithParentsAppendsAndKeepsConcurrentLinesWhole) {
  const std::string dir = testing::fresh_temp("sink") + "/logs/x";
  const std::string path = dir + "/audit.jsonl";
  {
    auto opened = AuditSink::open_file(path);
    ASSERT_TRUE(opened.has_value());
    opened.value()->write("{\"first\":1}");
  }
  auto opened = AuditSink::open_file(path);  // appends, never truncates
  auto sink = opened.value();
  const std::string record = "{\"pad\":\"" + std::string(100000, 'x') + "\"}";
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) sink->write(record);
    });
  }
  for (auto& w : writers) w.join();
  std::istringstream lines(testing::read_file(path));
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "{\"first\":1}");
  int count = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line, record);
    ++count;
  }
  EXPECT_EQ(count, 160);

  const std::string blocker = testing::temp_dir() + "/sink/file";
  std::ofstream(blocker) << "x";
  for (const std::string& bad : {testing::temp_dir(), blocker + "/audit.jsonl"}) {
    auto r = AuditSink::open_file(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().find("(os error "), std::string::npos);
  }
}

// The directories made for an audit file are the path without its last component; trailing
// and repeated separators and "." components are not components.
TEST(AuditSink, CreatesOnlyThePathWithoutItsLastComponent) {
  struct Case {
    std::string path;          // under the case's own directory
    std::string error;         // empty: the file opens
    std::vector<std::string> dirs, absent;
  };
  const std::vector<Case> cases = {
      {"new1/new2/", "Is a directory (os error 21)", {"new1"}, {"new1/new2"}},
      {"e/f/.", "No such file or directory (os error 2)", {"e"}, {"e/f"}},
      {"a/./b.jsonl", "", {"a"}, {}},
      {"c//d.jsonl", "", {"c"}, {}},
  };
  const std::string parents = testing::fresh_temp("parents");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string base = parents + "/" + std::to_string(++n) + "/";
    std::filesystem::create_directories(base);
    auto opened = AuditSink::open_file(base + c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(opened.has_value());
      EXPECT_TRUE(std::filesystem::is_regular_file(base + c.path));
    } else {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error(), c.error);
    }
    for (const auto& d : c.dirs) EXPECT_TRUE(std::filesystem::is_directory(base + d)) << d;
    for (const auto& d : c.absent) EXPECT_FALSE(std::filesystem::exists(base + d)) << d;
  }
}

// A pipe, unlike a regular file, may split a large write and let another writer's bytes in
// between: the sink's own lock keeps each record whole there.
TEST(AuditSink, KeepsConcurrentLinesWholeThroughAPipe) {
  const std::string path = testing::fresh_temp("audit.fifo");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::string received;
  std::thread reader([&] {
    std::ifstream in(path, std::ios::binary);
    received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  });
  const std::string record = "{\"pad\":\"" + std::string(200000, 'y') + "\"}";
  {
    auto sink = AuditSink::open_file(path).value();
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
      writers.emplace_back([&] {
        for (int i = 0; i < 10; ++i) sink->write(record);
      });
    }
    for (auto& w : writers) w.join();
  }  // the last holder closes the pipe, which ends the reader
  reader.join();
  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ASSERT_EQ(line, record) << "line " << count;
    ++count;
  }
  EXPECT_EQ(count, 60);
}

TEST(AuditSink, FailedWriteGoesToTheLogAndTheNextRecordStartsOnAFreshLine) {
  auto& cap = testing::capture();
  const size_t since = cap.mark();
  const std::string path = testing::fresh_temp("limited.jsonl");
  auto sink = AuditSink::open_file(path).value();
  sink->write("{\"a\":1}");  // 8 bytes with its line feed

  // A file size limit cuts the next record part-way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit lim = old;
  lim.rlim_cur = 12;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  sink->write("{\"b\":22222}");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  sink->write("{\"c\":3}");

  EXPECT_EQ(testing::read_file(path), "{\"a\":1}\n{\"b\"\n{\"c\":3}\n");
  auto lost = cap.wait_for(
      [](const testing::CapturedEvent& e) {
        return e.level == log::Level::Error && e.target == "quorvane_audit" &&
               e.field("audit") == "{\"b\":22222}";
      },
      std::chrono::milliseconds(100), since);
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->field("event_category"), "authorization");

  // A device that takes nothing: every record ends up in the log instead.
  auto full = AuditSink::open_file("/dev/full").value();
  full->write("{\"d\":4}");
  EXPECT_TRUE(
      cap.wait_for([](const testing::CapturedEvent& e) { return e.field("audit") == "{\"d\":4}"; },
                   std::chrono::milliseconds(100), since));
}

// A count that threads wait on until it reaches a value; a gate is a count that reaches 1. The
// wait is bounded only so that a fault shows as a failure rather than a hung test.
class Count {
 public:
  void add() {
    {
      std::lock_guard lock(mutex_);
      ++value_;
    }
    cv_.notify_all();
  }
  void open() { add(); }
  int value() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool reach(int at_least) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return value_ >= at_least; });
  }
  bool wait() { return reach(1); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Stands in for write(2) under an audit sink: the first write of a record that holds one of the
// markers runs the test's step for it instead (tear it, fail it, hold it); every other write
// goes to the file.
class ScriptedWrites {
 public:
  using Step = std::function<ssize_t(int fd, const char* data, size_t size)>;
  void on_first(std::string marker, Step step) {
    steps_.emplace(std::move(marker), std::move(step));
  }
  AuditSink::WriteFn fn() {
    return [this](int fd, const char* data, size_t size) {
      Step step;
      {
        std::lock_guard lock(mutex_);
        for (auto it = steps_.begin(); it != steps_.end(); ++it) {
          if (std::string_view(data, size).find(it->first) != std::string_view::npos) {
            step = std::move(it->second);
            steps_.erase(it);
            break;
          }
        }
      }
      return step ? step(fd, data, size) : ::write(fd, data, size);
    };
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Step> steps_;
};

// A record to tear: its first part ends where "rest" begins, so that the rest is easy to find.
struct TornRecord {
  std::string line, first, rest;
  explicit TornRecord(const std::string& w = "A") {
    first = R"({"w":")" + w + R"(","first":")" + std::string(40, '1');
    rest = R"(","rest":")" + std::string(40, '2') + "\"}\n";
    line = first + rest;
  }
  std::string json() const { return line.substr(0, line.size() - 1); }
  // Writes the first part only, as a write cut short by a full disk does.
  ssize_t tear(int fd) const { return ::write(fd, first.data(), first.size()); }
};

// The audit file read as the reference says it is to be read: one record a line, and a line that
// is not one JSON object (what a write cut short left) skipped, since the whole records on it were
// written again on lines of their own. A last line without its line feed is read too, as a line
// reader does.
std::vector<std::string> read_by_rule(std::string_view text) {
  std::vector<std::string> records;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, nl - at);
    boost::json::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    if (!ec && v.is_object()) records.emplace_back(line);
    at = nl + 1;
  }
  return records;
}

// Each record of `want` is in `got` exactly once, and `got` holds nothing else.
void expect_each_once(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::map<std::string, int> count;
  for (const auto& r : got) ++count[r];
  for (const auto& r : want) {
    EXPECT_EQ(count[r], 1) << "record " << r.substr(0, 60);
    count.erase(r);
  }
  for (const auto& [r, n] : count) ADD_FAILURE() << "unexpected record " << r.substr(0, 60);
}

// Whether the record went to the log as one the file did not take, since the mark `since`.
bool logged_as_not_taken(const std::string& record_json, size_t since) {
  auto pred = [&](const testing::CapturedEvent& e) {
    return e.level == log::Level::Error && e.target == "quorvane_audit" &&
           e.field("audit") == record_json;
  };
  // The sink logs before its write returns, so nothing is left to wait for.
  return testing::capture().wait_for(pred, std::chrono::milliseconds(0), since).has_value();
}

// A record torn by a short write of the lock-free path is finished only where nothing can land
// between its two parts: its rest follows at once when the file still ends with its first part,
// whatever else landed before that part; a writer that takes the lock waits for it. When
// another lock-free write, already under way, went in after the first part, the rest is never
// written (the record goes to the log), and the record that landed behind the first part, which
// a line reader cannot find there, is written again on a line of its own, with no empty line.
TEST(AuditSink, TornRecordIsFinishedOnlyWhereNothingCameBetweenItsParts) {
  enum class Other { None, LandsAfterFirstPart, LandsBeforeFirstPart, FailsAfterFirstPart };
  struct Case {
    const char* name;
    Other other;                    // what another writer, already under way, does meanwhile
    std::vector<std::string> file;  // A: the torn record, a: its first part, B, C: the others
    bool torn_logged;
  };
  const std::vector<Case> cases = {
      {"alone: the rest follows", Other::None, {"A", "C"}, false},
      {"another lands behind the first part: it is written again",
       Other::LandsAfterFirstPart,
       {"a", "B", "B", "C"},
       true},
      {"another lands before the first part: the rest follows",
       Other::LandsBeforeFirstPart,
       {"B", "A", "C"},
       false},
      {"another fails: it waits for the rest", Other::FailsAfterFirstPart, {"A", "B", "C"}, false},
  };
  auto& cap = testing::capture();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t since = cap.mark();
    const TornRecord a;
    const std::string b = "{\"w\":\"B\"}\n";
    const std::string c_line = "{\"w\":\"C\"}\n";
    const bool b_first = c.other == Other::LandsBeforeFirstPart;
    Count b_under_way, a_writing, a_torn, b_done;
    ScriptedWrites writes;
    writes.on_first(R"("w":"A")", [&](int fd, const char*, size_t) {
      a_writing.open();
      if (b_first) {
        EXPECT_TRUE(b_done.wait());
      }
      const ssize_t n = a.tear(fd);
      a_torn.open();
      if (c.other != Other::None && !b_first) {
        EXPECT_TRUE(b_done.wait());
      }
      return n;
    });
    // B lands (or fails) while A's write is under way: before or after A's first part.
    writes.on_first(R"("w":"B")", [&](int fd, const char* data, size_t size) -> ssize_t {
      b_under_way.open();
      EXPECT_TRUE(b_first ? a_writing.wait() : a_torn.wait());
      ssize_t n = -1;
      if (c.other == Other::FailsAfterFirstPart) {
        errno = ENOSPC;
      } else {
        n = ::write(fd, data, size);
      }
      b_done.open();
      return n;
    });
    const std::string path = testing::fresh_temp("torn-" + std::to_string(++n) + ".jsonl");
    auto sink = AuditSink::open_file(path, writes.fn()).value();
    std::thread other;
    if (c.other != Other::None) {
      other = std::thread([&] { sink->write_line(b); });
      EXPECT_TRUE(b_under_way.wait());  // B has chosen the lock-free path before A writes
    }
    sink->write_line(a.line);
    if (other.joinable()) other.join();
    sink->write_line(c_line);

    const std::map<std::string, std::string> part = {
        {"A", a.line}, {"a", a.first}, {"B", b}, {"C", c_line}, {"\n", "\n"}};
    std::string expected;
    for (const auto& p : c.file) expected += part.at(p);
    EXPECT_EQ(testing::read_file(path), expected);
    EXPECT_EQ(logged_as_not_taken(a.json(), since), c.torn_logged);

    // Read by the rule, the file and the log together hold every record exactly once.
    std::vector<std::string> got = read_by_rule(testing::read_file(path));
    if (logged_as_not_taken(a.json(), since)) got.push_back(a.json());
    std::vector<std::string> want = {a.json(), c_line.substr(0, c_line.size() - 1)};
    if (c.other != Other::None) want.push_back(b.substr(0, b.size() - 1));
    expect_each_once(got, want);
  }
}

// Two records torn while a third is under way, which lands behind both first parts: the line
// holds both parts and the whole record; only the whole record is written again, and both torn
// ones go to the log.
TEST(AuditSink, RecordBehindTwoTornOnesIsWrittenAgain) {
  const size_t since = testing::capture().mark();
  const TornRecord a("A"), d("D");
  const std::string b = "{\"w\":\"B\"}\n";
  const std::string c_line = "{\"w\":\"C\"}\n";
  Count d_under_way, b_under_way, a_torn, d_torn, b_done;
  ScriptedWrites writes;
  writes.on_first(R"("w":"A")", [&](int fd, const char*, size_t) {
    const ssize_t n = a.tear(fd);
    a_torn.open();
    EXPECT_TRUE(b_done.wait());
    return n;
  });
  writes.on_first(R"("w":"D")", [&](int fd, const char*, size_t) {
    d_under_way.open();
    EXPECT_TRUE(a_torn.wait());
    const ssize_t n = d.tear(fd);
    d_torn.open();
    EXPECT_TRUE(b_done.wait());
    return n;
  });
  writes.on_first(R"("w":"B")", [&](int fd, const char* data, size_t size) {
    b_under_way.open();
    EXPECT_TRUE(d_torn.wait());
    const ssize_t n = ::write(fd, data, size);
    b_done.open();
    return n;
  });
  const std::string path = testing::fresh_temp("torn-two.jsonl");
  auto sink = AuditSink::open_file(path, writes.fn()).value();
  // D and B take the lock-free path before A writes.
  std::thread writer_d([&] { sink->write_line(d.line); });
  EXPECT_TRUE(d_under_way.wait());
  std::thread writer_b([&] { sink->write_line(b); });
  EXPECT_TRUE(b_under_way.wait());
  sink->write_line(a.line);
  writer_d.join();
  writer_b.join();
  sink->write_line(c_line);

  const std::string text = testing::read_file(path);
  EXPECT_EQ(text, a.first + d.first + b + b + c_line);
  EXPECT_TRUE(logged_as_not_taken(a.json(), since));
  EXPECT_TRUE(logged_as_not_taken(d.json(), since));
  std::vector<std::string> got = read_by_rule(text);
  got.push_back(a.json());
  got.push_back(d.json());
  expect_each_once(got, {a.json(), d.json(), b.substr(0, b.size() - 1),
                         c_line.substr(0, c_line.size() - 1)});
}

// Many records torn at once, as a full disk does to every write under way, and one whole record
// behind all their first parts: it is found and written again.
TEST(AuditSink, RecordBehindManyTornOnesIsWrittenAgain) {
  constexpr int kTorn = 80;
  const size_t since = testing::capture().mark();
  std::vector<std::string> names;
  std::vector<TornRecord> torn;
  for (int i = 0; i < kTorn; ++i) {
    names.push_back(std::string("T").append(std::to_string(i)));
    torn.emplace_back(names.back());
  }
  const std::string b = "{\"w\":\"B\"}\n";
  Count under_way, torn_count, b_done;
  ScriptedWrites writes;
  // Every write is under way before any first part lands, and B lands behind them all.
  for (int i = 0; i < kTorn; ++i) {
    writes.on_first(R"("w":")" + names[i] + "\"", [&, i](int fd, const char*, size_t) {
      under_way.add();
      EXPECT_TRUE(under_way.reach(kTorn + 1));
      const ssize_t n = torn[i].tear(fd);
      torn_count.add();
      EXPECT_TRUE(b_done.wait());
      return n;
    });
  }
  writes.on_first(R"("w":"B")", [&](int fd, const char* data, size_t size) {
    under_way.add();
    EXPECT_TRUE(torn_count.reach(kTorn));
    const ssize_t n = ::write(fd, data, size);
    b_done.open();
    return n;
  });
  const std::string path = testing::fresh_temp("torn-many.jsonl");
  auto sink = AuditSink::open_file(path, writes.fn()).value();
  std::vector<std::thread> writers;
  for (const auto& t : torn) writers.emplace_back([&] { sink->write_line(t.line); });
  writers.emplace_back([&] { sink->write_line(b); });
  for (auto& w : writers) w.join();

  const std::string text = testing::read_file(path);
  ASSERT_TRUE(text.ends_with(b + b));
  std::vector<std::string> got = read_by_rule(text);
  std::vector<std::string> want = {b.substr(0, b.size() - 1)};
  for (const auto& t : torn) {
    EXPECT_TRUE(logged_as_not_taken(t.json(), since)) << t.json();
    got.push_back(t.json());
    want.push_back(t.json());
  }
  expect_each_once(got, want);
}

// Megabytes of records that land behind a torn one's first part, more than the sink reads back
// at a time: the one glued to the first part is still found and written again.
TEST(AuditSink, RecordBehindATornOneIsFoundPastMegabytesOfOthers) {
  const size_t since = testing::capture().mark();
  const TornRecord a;
  Count a_torn, others_done;
  ScriptedWrites writes;
  writes.on_first(R"("w":"A")", [&](int fd, const char*, size_t) {
    const ssize_t n = a.tear(fd);
    a_torn.open();
    EXPECT_TRUE(others_done.wait());
    return n;
  });
  const std::string path = testing::fresh_temp("torn-far.jsonl");
  auto sink = AuditSink::open_file(path, writes.fn()).value();
  std::vector<std::string> records;
  for (int i = 0; i < 6000; ++i) {
    records.push_back(R"({"w":")" + std::to_string(i) + R"(","pad":")" + std::string(1000, 'p') +
                      "\"}");
  }
  // All of them take the lock-free path while A's write is under way.
  std::thread others([&] {
    EXPECT_TRUE(a_torn.wait());
    for (const auto& r : records) sink->write(r);
    others_done.open();
  });
  sink->write_line(a.line);
  others.join();

  const std::string text = testing::read_file(path);
  ASSERT_GT(text.size(), size_t{5} << 20);
  EXPECT_EQ(text.substr(0, a.first.size() + records[0].size() + 1), a.first + records[0] + "\n");
  EXPECT_TRUE(logged_as_not_taken(a.json(), since));
  std::vector<std::string> got = read_by_rule(text);
  got.push_back(a.json());
  records.push_back(a.json());
  expect_each_once(got, records);
}

// A file that an earlier process left ending part-way through a line: the first record of this
// one starts on a fresh line, where a line reader finds it.
TEST(AuditSink, FileLeftPartWayThroughALineGetsItsLineEnded) {
  struct Case {
    const char* before;
    const char* after;  // the file once one record is written
  };
  const Case cases[] = {
      {"", "{\"r\":1}\n"},
      {"{\"old\":0}\n", "{\"old\":0}\n{\"r\":1}\n"},
      {"{\"old\":", "{\"old\":\n{\"r\":1}\n"},
      {"{\"old\":0}", "{\"old\":0}\n{\"r\":1}\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    const std::string path = testing::fresh_temp("left-" + std::to_string(++n) + ".jsonl");
    std::ofstream(path, std::ios::binary) << c.before;
    auto sink = AuditSink::open_file(path).value();
    sink->write("{\"r\":1}");
    const std::string text = testing::read_file(path);
    EXPECT_EQ(text, c.after);
    const auto got = read_by_rule(text);
    EXPECT_EQ(std::count(got.begin(), got.end(), "{\"r\":1}"), 1);
  }
}

// The same with writers that keep writing while one record is torn: whatever the order, every
// record but the torn one is whole on a line of its own (one that landed right behind the torn
// part is written again), there is no empty line, and the torn record's rest never follows
// another record.
TEST(AuditSink, RecordsStayWholeAroundATornOneUnderConcurrentWriters) {
  constexpr int kWriters = 4;
  constexpr int kRecords = 200;
  const size_t since = testing::capture().mark();
  const TornRecord a;
  Count passed, waiting, a_under_way, a_torn;
  ScriptedWrites writes;
  // The torn write lets the others write while it is under way, before and after its first
  // part goes in; they have records left for both.
  writes.on_first(R"("w":"A")", [&](int fd, const char*, size_t) {
    const int before = passed.value();
    a_under_way.open();
    EXPECT_TRUE(passed.reach(before + kWriters));
    const ssize_t n = a.tear(fd);
    const int after = passed.value();
    a_torn.open();
    EXPECT_TRUE(passed.reach(after + kWriters));
    return n;
  });
  const AuditSink::WriteFn scripted = writes.fn();
  const std::string path = testing::fresh_temp("torn-busy.jsonl");
  auto sink = AuditSink::open_file(path, [&](int fd, const char* data, size_t size) {
                const ssize_t n = scripted(fd, data, size);
                passed.add();
                return n;
              }).value();
  std::vector<std::string> records;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kRecords; ++i) {
      records.push_back(R"({"w":")" + std::to_string(w) + "-" + std::to_string(i) + R"(","pad":")" +
                        std::string(200, 'p') + "\"}");
    }
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRecords; ++i) {
        if (i == 10) {
          waiting.add();
          EXPECT_TRUE(a_under_way.wait());
        }
        if (i == kRecords / 2) {
          EXPECT_TRUE(a_torn.wait());
        }
        sink->write(records[w * kRecords + i]);
      }
    });
  }
  EXPECT_TRUE(waiting.reach(kWriters));
  sink->write_line(a.line);
  for (auto& t : writers) t.join();

  const std::string text = testing::read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<std::string, int> seen;
  int torn_lines = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    EXPECT_FALSE(line.empty()) << "an empty line";
    if (line.rfind(a.first, 0) == 0) {
      ++torn_lines;
      if (line + "\n" == a.line) continue;  // its rest followed at once
      EXPECT_EQ(text.find(a.rest), std::string::npos) << "the rest followed another record";
      EXPECT_TRUE(logged_as_not_taken(a.json(), since));
      // What landed behind the torn part is lost to a line reader: not counted.
    } else {
      ++seen[line];
    }
  }
  EXPECT_EQ(torn_lines, 1);
  for (const auto& r : records) EXPECT_EQ(seen[r], 1) << r;
  EXPECT_EQ(seen.size(), records.size());

  // Read by the rule, the file and the log together hold every record exactly once, the torn
  // one included.
  std::vector<std::string> got = read_by_rule(text);
  if (logged_as_not_taken(a.json(), since)) got.push_back(a.json());
  records.push_back(a.json());
  expect_each_once(got, records);
}

}  // namespace
}  // namespace qv::pep
