#pragma once
// Shared fixtures for the Cedar tests: a small entity store and request, and helpers that
// evaluate expression text against them.
#include <string>
#include <string_view>

#include "cedar/cedar.h"

namespace cedar::testing {

// User::"alice" (age 21, tags, in Group::"friends" in Group::"all"), User::"bob",
// Photo::"p1" owned by alice, Action::"view" in Action::"read".
// g++ 12 at -O3 loses track of the strings' heap buffers while inlining the initializer list
// and reports freeing a non-heap object; every buffer here is an ordinary std::string's.
#if defined(__GNUC__) && !defined(__clang__)  // a g++-only warning
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
#endif
inline Entities sample_entities() {
  auto e = Entities::create({
      Entity(EntityUID("User", "alice"),
             Record{{"age", Value(21)},
                    {"name", Value("Alice")},
                    {"manager", Value(EntityUID("User", "bob"))},
                    {"info", Value(Record{{"addr", Value(Record{{"zip", Value("12345")}})}})}},
             {EntityUID("Group", "friends")}, Record{{"role", Value("admin")}}),
      Entity(EntityUID("User", "bob")),
      Entity(EntityUID("Group", "friends"), Record{}, {EntityUID("Group", "all")}),
      Entity(EntityUID("Group", "all")),
      Entity(EntityUID("Photo", "p1"),
             Record{{"owner", Value(EntityUID("User", "alice"))},
                    {"tags", Value(Set{Value("Private"), Value("Work")})}},
             {EntityUID("Album", "trip")}),
      Entity(EntityUID("Action", "view"), Record{}, {EntityUID("Action", "read")}),
  });
  return std::move(*e);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

inline Request sample_request() {
  return Request{
      EntityUID("User", "alice"), EntityUID("Action", "view"), EntityUID("Photo", "p1"),
      Record{{"n", Value(5)},
             {"role", Value(Set{Value("admin"), Value("user")})},
             {"addr", Value(Record{{"street", Value("main")}})},
             {"owner info", Value(Record{{"name", Value("Alice")}})},
             {"mcp", Value(Record{{"tool", Value("search")}, {"server", Value("files")}})}}};
}

}  // namespace cedar::testing
