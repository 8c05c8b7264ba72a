/*
 * Starts the server's run on a thread of its own and waits on the event capture for the listening
 * event that gives its address. Around it sit helpers that open one idle connection per loop and
 * later check that the server closed them all, and that pick a call's lines out of an audit file
 * and check the one record a failed-closed call leaves.
 */
#include "pep/tests/support/running_pep.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "pep/tests/support/capture.h"
#include "pep/tests/support/curl.h"

namespace qv::pep::testing {

uint16_t Pep::port() const {
  return static_cast<uint16_t>(std::atoi(base.c_str() + base.rfind(':') + 1));
}

void start_pep(Pep& pep, PepConfig config, std::shared_ptr<AuthorizationRuntime> rt) {
  // server is copied out before config moves into the thread, to match the event later.
  const std::string server = config.upstream_server;
  // The mark is taken before the thread starts, so the listening event cannot come before it and
  // earlier events are ignored.
  const size_t since = capture().mark();
  // The thread holds pep by reference, so pep must stay alive until the thread is joined.
  pep.thread = std::thread([&pep, config = std::move(config), rt]() mutable {
    pep.result = run(std::move(config), rt);
  });
  auto ev = capture().wait_for(
      [&](const CapturedEvent& e) {
        return e.field("message") == "Quorvane MCP PEP listening" && e.field("server") == server;
      },
      std::chrono::seconds(10), since);
  // On timeout ASSERT_TRUE returns from here, leaving base empty.
  ASSERT_TRUE(ev) << "no listening event for " << server;
  pep.base = "http://" + ev->field("listen");
}

std::vector<std::unique_ptr<RawConnection>> idle_on_every_loop(uint16_t port) {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < CPU_COUNT(&set); ++i) {
    conns.push_back(std::make_unique<RawConnection>(port));
    // Each connection finishes a request before the next is made, so the listener has handed it to
    // a loop before the next one connects.
    const std::string reply =
        round_trip(*conns.back(), "GET / HTTP/1.1\r\nhost: localhost\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << reply;
  }
  return conns;
}

bool all_closed(const std::vector<std::unique_ptr<RawConnection>>& conns) {
  bool all = true;
  for (const auto& c : conns) {
    // Every connection gets its own wait, even after one is found open, so the total can reach 10
    // s per connection.
    c->read_until([](const std::string&) { return false; }, std::chrono::seconds(10));
    all = all && c->closed();
  }
  return all;
}

std::vector<std::string> audit_lines_of(const std::string& path, const std::string& id) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  // The match is on the serialized text: the id must be written as a JSON string with no space
  // after the colon.
  const std::string key = "\"json_rpc_request_id\":\"" + id + "\"";
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(key) != std::string::npos) out.push_back(line);
  }
  return out;
}

void expect_engine_timeout_record(const std::vector<std::string>& lines) {
  // Exactly one record: a second line for the same id fails the test.
  ASSERT_EQ(lines.size(), 1u);
  auto rec = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(rec["decision"].as_string(), "error");
  EXPECT_EQ(rec["reason"].as_string(),
            "runtime authorization failed: runtime unavailable: engine call timed out "
            "\xe2\x80\x94 failing closed");
}

void expect_memory_refusal_record(const std::vector<std::string>& lines,
                                  const std::string& tool) {
  ASSERT_EQ(lines.size(), 1u);
  auto rec = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(rec["decision"].as_string(), "error");
  EXPECT_EQ(rec["tool"].as_string(), tool);
  EXPECT_EQ(rec["reason"].as_string(),
            "runtime authorization failed: runtime unavailable: request memory limit reached "
            "\xe2\x80\x94 failing closed");
}

}  // namespace qv::pep::testing
