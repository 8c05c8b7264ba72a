#include "pep/tests/support/running_pep.h"

#include <gtest/gtest.h>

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
  const std::string server = config.upstream_server;
  // A suite run again in the same process starts its servers anew: their earlier events are
  // not theirs.
  const size_t seen = capture().count();
  pep.thread = std::thread([&pep, config = std::move(config), rt]() mutable {
    pep.result = run(std::move(config), rt);
  });
  auto ev = capture().wait_for(
      [&](const CapturedEvent& e) {
        return e.field("message") == "Quorvane MCP PEP listening" && e.field("server") == server;
      },
      std::chrono::seconds(10), seen);
  ASSERT_TRUE(ev) << "no listening event for " << server;
  pep.base = "http://" + ev->field("listen");
}

std::vector<std::string> audit_lines_of(const std::string& path, const std::string& id) {
  std::vector<std::string> out;
  std::istringstream in(read_file(path));
  const std::string key = "\"json_rpc_request_id\":\"" + id + "\"";
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(key) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace qv::pep::testing
