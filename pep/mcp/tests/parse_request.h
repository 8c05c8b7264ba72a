#pragma once
// The request a test body reads as; a body that does not read fails the test.
#include "pep/mcp/jsonrpc.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace qv::pep::testing {

inline JsonRpcRequest parse(std::string_view body) {
  auto r = read_jsonrpc_request(body);
  if (!r) ADD_FAILURE() << r.error().text();
  return std::move(r).value();
}

}  // namespace qv::pep::testing
