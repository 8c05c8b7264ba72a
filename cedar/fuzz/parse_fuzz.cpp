// Feeds arbitrary text to the policy parser. Whatever parses must also survive evaluation
// against a fixed request, since parsed trees are what evaluation trusts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cedar/cedar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto set = cedar::parse_policy_set(text);
  if (set) {
    cedar::Request req{cedar::EntityUID("User", "alice"), cedar::EntityUID("Action", "view"),
                       cedar::EntityUID("Photo", "p"), cedar::Record{{"n", cedar::Value(1)}}};
    auto entities = cedar::Entities::create(
        {cedar::Entity(cedar::EntityUID("User", "alice"), cedar::Record{{"age", cedar::Value(3)}},
                       {cedar::EntityUID("Group", "g")})});
    (void)cedar::is_authorized(req, *set, *entities);
  }
  auto expr = cedar::parse_expression(text);
  if (expr) {
    cedar::Request req;
    cedar::Entities none;
    cedar::Evaluator ev(req, none);
    (void)ev.evaluate(**expr);
  }
  return 0;
}
