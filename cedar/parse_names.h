#pragma once
// The names the parser resolves while it reads: reserved words, the four variables and the
// extension functions, whose constructors on a literal are evaluated once, at parse time.
#include <optional>
#include <string>
#include <string_view>

#include "cedar/ast.h"
#include "cedar/value.h"

namespace cedar::detail {

bool is_reserved(std::string_view s);

std::optional<Var> var_of(std::string_view s);

struct ExtInfo {
  std::string_view name;
  ExtFn fn;
  bool method;  // called as `<value>.name(...)` rather than `name(...)`
};

// Null for a name that is no extension function.
const ExtInfo* find_ext(std::string_view name);

// Evaluates an extension constructor on a literal at parse time; nullopt when it fails, in
// which case the call stays in the tree and fails at evaluation like any other.
std::optional<Value> fold_constructor(ExtFn fn, std::string_view arg);

}  // namespace cedar::detail
