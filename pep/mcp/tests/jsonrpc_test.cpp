#include "pep/mcp/jsonrpc.h"

#include "base/json_write.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <optional>
#include <string>

namespace {

using qv::pep::JsonRpcError;
using qv::pep::JsonRpcRequest;
using qv::pep::RequestId;

// The request in one line ("jsonrpc|id|method|params"), or the reading error's text.
std::string outcome(std::string_view body) {
  auto r = qv::pep::read_jsonrpc_request(body);
  if (!r) return r.error().text();
  const auto& req = *r;
  std::string id = "none";
  if (req.id) {
    id.clear();
    qv::pep::write_request_id(id, *req.id);
  }
  return req.jsonrpc + "|" + id + "|" + req.method + "|" + qv::json::to_string(req.params);
}

struct Case {
  std::string body;
  std::string expected;
};

TEST(JsonRpcRead, ObjectForm) {
  const Case cases[] = {
      {R"({"method":"x"})", "2.0|none|x|null"},
      {R"({"jsonrpc":"1.0","method":"m"})", "1.0|none|m|null"},
      {R"({"jsonrpc":"","method":"m"})", "|none|m|null"},
      {R"({"jsonrpc":"2.0","id":-1,"method":"m","params":{"a":[1,2]}})", "2.0|-1|m|{\"a\":[1,2]}"},
      {R"({"id":"7","method":"m"})", "2.0|\"7\"|m|null"},
      {R"({"id":null,"method":"m"})", "2.0|none|m|null"},
      {R"({"id":9223372036854775807,"method":"m"})", "2.0|9223372036854775807|m|null"},
      {R"({"id":-9223372036854775808,"method":"m"})", "2.0|-9223372036854775808|m|null"},
      {R"({"id":"\u0041","method":"m"})", "2.0|\"A\"|m|null"},
      // A name written with escapes is the same name.
      {R"({"meth\u006fd":"tools/call"})", "2.0|none|tools/call|null"},
      // Unlisted members are read and dropped, whatever their value.
      {R"({"x":{"y":[1,2,{"z":null}]},"method":"m","extra":"\ud800"})", "2.0|none|m|null"},
      {"{\"method\":\"m\",\"bytes\":\"\xff\"}", "2.0|none|m|null"},
      // A repeated member name inside params keeps its first place and its last value.
      {R"({"method":"m","params":{"a":1,"b":2,"a":3}})", "2.0|none|m|{\"a\":3,\"b\":2}"},
      {" \n{ \"method\" : \"m\" , \"params\" : [ 1 ] }\r\n\t", "2.0|none|m|[1]"},
      {R"({"method":"m","params":null})", "2.0|none|m|null"},
      {R"({"method":"m","params":"text"})", "2.0|none|m|\"text\""},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(JsonRpcRead, ArrayForm) {
  const Case cases[] = {
      {R"(["2.0",1,"m",{"a":1}])", "2.0|1|m|{\"a\":1}"},
      {R"(["2.0",null,"m"])", "2.0|none|m|null"},
      {R"(["2.0",1])",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 "
       "column 9"},
      {"[]", "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 2"},
      {"[ \"2.0\" ]",
       "invalid length 2, expected struct JsonRpcRequest with 4 elements at line 1 column 9"},
      {R"(["2.0",1,"m",null,5])", "trailing characters at line 1 column 19"},
      {R"(["2.0",1,"m",null,])", "trailing comma at line 1 column 19"},
      {R"(["2.0",1,"m",])", "trailing comma at line 1 column 14"},
      {R"(["2.0",1,"m" 5])", "expected `,` or `]` at line 1 column 14"},
      {R"(["2.0",1.5,"m"])",
       "data did not match any variant of untagged enum RequestId at line 1 column 11"},
      {R"(["2.0",1,"m",null)", "EOF while parsing a list at line 1 column 17"},
      // A batch fails at its first element.
      {R"([{"jsonrpc":"2.0","method":"m"}])",
       "invalid type: map, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
}

TEST(JsonRpcRead, Errors) {
  std::string deep = R"({"method":"m","params":)" + std::string(127, '[');
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n ", "EOF while parsing a value at line 2 column 1"},
      {"5", "invalid type: integer `5`, expected struct JsonRpcRequest at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct JsonRpcRequest at line 1 column 3"},
      {"null", "invalid type: null, expected struct JsonRpcRequest at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
      {"{}", "missing field `method` at line 1 column 2"},
      {"{ \"id\":1 \n }", "missing field `method` at line 2 column 2"},
      {R"({"method":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"method":[1]})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"method":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"method":tru})", "expected ident at line 1 column 14"},
      {R"({"jsonrpc":2,"method":"m"})",
       "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"id":1.0,"method":"m"})",
       "data did not match any variant of untagged enum RequestId at line 1 column 9"},
      {R"({"id":9223372036854775808,"method":"m"})",
       "data did not match any variant of untagged enum RequestId at line 1 column 25"},
      {R"({"method":"m","id":true})",
       "data did not match any variant of untagged enum RequestId at line 1 column 24"},
      {R"({"id":[1] ,"method":"m"})",
       "data did not match any variant of untagged enum RequestId at line 1 column 10"},
      {R"({"id":{"a":"\ud800"},"method":"m"})", "unexpected end of hex escape at line 1 column 19"},
      {R"({"id":null,"id":1,"method":"m"})", "duplicate field `id` at line 1 column 15"},
      {R"({"method":"a","method":"b"})", "duplicate field `method` at line 1 column 22"},
      {R"({"params":1,"params" :2,"method":"m"})", "duplicate field `params` at line 1 column 21"},
      {R"({"method":"a"}{"method":"b"})", "trailing characters at line 1 column 15"},
      {R"({"method":"a"} x)", "trailing characters at line 1 column 16"},
      {R"({"method":"m","x":[1,]})", "expected value at line 1 column 22"},
      {R"({"method":"m","x":tru})", "expected ident at line 1 column 22"},
      {R"({"method":"m","params":{"a":"\ud800"}})",
       "unexpected end of hex escape at line 1 column 36"},
      {R"({"method":"m",})", "trailing comma at line 1 column 15"},
      {R"({"method":"m" "id":1})", "expected `,` or `}` at line 1 column 15"},
      {deep, "recursion limit exceeded at line 1 column 150"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.body), c.expected) << c.body;
  // 127 levels in all, the request object included, still read.
  std::string ok =
      R"({"method":"m","params":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(outcome(ok).substr(0, 10), "2.0|none|m");
}

TEST(JsonRpcReply, BodyAndStatus) {
  JsonRpcError e;
  e.code = -32020;
  e.message = "bad \"header\"\n";
  e.status = 400;
  auto reply = qv::pep::error_response(RequestId{int64_t{-1}}, e);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body,
            R"({"jsonrpc":"2.0","id":-1,"error":{"code":-32020,"message":"bad \"header\"\n"}})");

  e.data = boost::json::object{{"supported", boost::json::array{"2026-07-28"}},
                               {"requested", " 2026-07-28"}};
  e.status = 0;
  reply = qv::pep::error_response(RequestId{std::string("7")}, e);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            R"({"jsonrpc":"2.0","id":"7","error":{"code":-32020,"message":"bad \"header\"\n",)"
            R"("data":{"supported":["2026-07-28"],"requested":" 2026-07-28"}}})");

  e.data = nullptr;
  const struct {
    uint16_t status;
    uint16_t sent;
  } statuses[] = {{0, 400}, {99, 400}, {100, 100}, {403, 403}, {999, 999}, {1000, 400}};
  for (const auto& s : statuses) {
    e.status = s.status;
    reply = qv::pep::error_response(std::nullopt, e);
    EXPECT_EQ(reply.status, s.sent) << s.status;
    EXPECT_EQ(reply.body,
              R"({"jsonrpc":"2.0","error":{"code":-32020,"message":"bad \"header\"\n"}})");
  }
}

TEST(JsonRpcDuplicateKeys, StrictSecondReading) {
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate object key: "a" at line 1 column 10)"},
      {R"({"a":1,"a" :2})", R"(duplicate object key: "a" at line 1 column 11)"},
      {R"({"method":"m","params":{"arguments":{"x":1,"y":{"x":2},"x":3}}})",
       R"(duplicate object key: "x" at line 1 column 58)"},
      {R"({"method":"m","params":{"name":"t","n\u0061me":"u"}})",
       R"(duplicate object key: "name" at line 1 column 46)"},
      // What the request reading skips is fully decoded here.
      {R"({"method":"m","x":"\ud800"})", "unexpected end of hex escape at line 1 column 26"},
      {"{\"method\":\"m\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"a":1} 2)", "trailing characters at line 1 column 9"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto r = qv::pep::reject_duplicate_keys(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.expected) << c.body;
  }
  const char* accepted[] = {
      R"({"a":{"a":1}})",
      R"([{"a":1},{"a":2}])",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{}}})",
  };
  for (const char* body : accepted) EXPECT_TRUE(qv::pep::reject_duplicate_keys(body)) << body;
}

}  // namespace

namespace {

// The one reading of a body gives what the request reading and, for a tools/call, the strict
// reading give apart: the same request or reading error, and the strict reading's failure text.
TEST(McpBodyReading, OneReadingGivesWhatTheTwoReadingsGiveApart) {
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"a":1}}})",
      R"(["2.0",1,"tools/call",{"name":"t"}])",
      R"({"method":"tools/call","params":{"name":"t","arguments":{"x":1,"x":2}}})",
      R"({"method":"tools/call","params":{"name":"t","n\u0061me":"u"}})",
      R"({"method":"tools/call","id":{"a":1,"a":2}})",
      // Members the request reading skips: repeated, or values only the strict reading refuses.
      R"({"method":"tools/call","x":1,"y":2,"x":3})",
      R"({"x":{"a":1,"a":2},"method":"tools/call"})",
      R"({"method":"tools/call","x":"\ud800"})",
      "{\"method\":\"tools/call\",\"x\":\"\xff\"}",
      R"({"method":"tools/call","x":1e999})",
      R"({"method":"tools/call","x":[1,{"b":2,"b":3}]})",
      // Not a tools/call: the strict reading's result is not read.
      R"({"method":"tools/list","params":{"a":1,"a":2}})",
      R"({"method":"tools/list","x":"\ud800"})",
      // Failures of the request reading itself.
      R"({"method":"tools/call","method":"tools/call"})",
      R"({"method":"tools/call","params":{"a":1,"a":2})",
      R"({"id":1.5,"method":"tools/call","x":1,"x":2})",
      R"({"method":"tools/call","x":1,"x":2} x)",
      "",
      std::string(200, '['),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto one = qv::pep::read_mcp_body(body);
    const std::string apart = outcome(body);
    if (!one) {
      EXPECT_EQ(one.error().text(), apart);
      continue;
    }
    const auto& read = *one;
    std::string id = "none";
    if (read.request.id) {
      id.clear();
      qv::pep::write_request_id(id, *read.request.id);
    }
    EXPECT_EQ(read.request.jsonrpc + "|" + id + "|" + read.request.method + "|" +
                  qv::json::to_string(read.request.params),
              apart);
    std::optional<std::string> strict;
    if (read.request.method == "tools/call") {
      if (auto unique = qv::pep::reject_duplicate_keys(body); !unique) strict = unique.error();
    }
    EXPECT_EQ(read.ambiguity, strict);
  }
  // The strict reading's failure is the refusal's text, as the strict reading alone gives it.
  const auto repeated = qv::pep::read_mcp_body(R"({"method":"tools/call","x":1,"y":2,"x":3})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->ambiguity,
            R"(duplicate object key: "x" at line 1 column 38)");
}

// The params are made in the storage they are read for by either reading: the one that counts a
// large call's tree in the request budget. A body the strict reading refuses (a name repeated at
// its end) is read again, and that tree counts as the first one would have.
TEST(McpBody, ParamsAreMadeInTheGivenStorageByEitherReading) {
  const std::string args = R"({"a":[[1],[2],{"b":"cccccccccccccccccccccccccccccc"}]})";
  const std::string bodies[] = {
      R"({"method":"tools/call","params":{"name":"t","arguments":)" + args + "}}",
      R"({"method":"tools/call","params":{"name":"t","arguments":)" + args + R"(},"x":1,"x":2})",
      R"({"method":"tools/list","params":)" + args + R"(,"x":1,"x":2})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    const boost::json::storage_ptr sp =
        boost::json::make_shared_resource<boost::json::monotonic_resource>();
    const auto read = qv::pep::read_mcp_body(body, sp);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->request.params.storage().get(), sp.get());
    ASSERT_TRUE(read->request.params.is_object());
    EXPECT_EQ(read->request.params.as_object().storage().get(), sp.get());
  }
}

}  // namespace

// A body refused for memory is read for its id, method, tool and protocol version without
// building it: each is what the whole reading would take, or none.
TEST(RequestHead, WhatABodySaysOfItselfWithoutBuildingIt) {
  using qv::pep::RequestHead;
  using qv::pep::scan_request_head;
  constexpr std::string_view kMeta = R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"})";
  struct Case {
    const char* what;
    std::string body;
    std::optional<RequestId> id;
    std::optional<std::string> method, tool, version;
  };
  const std::string big_arguments = R"("arguments":{"a":[[[1,2,{"name":"not this"}]]],"b":")" +
                                    std::string(10'000, 'x') + R"("})";
  const Case cases[] = {
      {"a governed call", R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"add",)" +
                              std::string(kMeta) + "," + big_arguments + "}}",
       RequestId(int64_t{7}), "tools/call", "add", "2026-07-28"},
      {"a text id, params before the id",
       R"({"params":{"name":"t"},"method":"tools/call","id":"a\"b"})", RequestId(std::string("a\"b")),
       "tools/call", "t", std::nullopt},
      {"a repeated name: its last value",
       R"({"id":1,"id":2,"method":"x","method":"tools/call","params":{"name":"a","name":"b"}})",
       RequestId(int64_t{2}), "tools/call", "b", std::nullopt},
      {"ids no reading takes: null, a fraction, an object, past 64 bits",
       R"({"id":null,"method":"tools/call"})", std::nullopt, "tools/call", std::nullopt, std::nullopt},
      {"a fraction", R"({"id":1.5,"method":"m"})", std::nullopt, "m", std::nullopt, std::nullopt},
      {"an object", R"({"id":{"id":3},"method":"m"})", std::nullopt, "m", std::nullopt, std::nullopt},
      {"past 64 bits", R"({"id":18446744073709551616,"method":"m"})", std::nullopt, "m", std::nullopt,
       std::nullopt},
      {"a name and a method of another type", R"({"id":4,"method":5,"params":{"name":[1]}})",
       RequestId(int64_t{4}), std::nullopt, std::nullopt, std::nullopt},
      {"params not an object", R"({"id":4,"method":"m","params":[{"name":"n"}]})", RequestId(int64_t{4}),
       "m", std::nullopt, std::nullopt},
      {"a repeated params: the last one's members",
       R"({"id":4,"method":"m","params":{"name":"n"},"params":[1]})", RequestId(int64_t{4}), "m",
       std::nullopt, std::nullopt},
      {"what came before a syntax error", R"({"id":9,"method":"tools/call","params":{"name":"t",]})",
       RequestId(int64_t{9}), "tools/call", "t", std::nullopt},
      {"the array form", R"([1,"tools/call"])", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", "garbage", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RequestHead head = scan_request_head(c.body);
    EXPECT_EQ(head.id, c.id);
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.tool, c.tool);
    EXPECT_EQ(head.protocol_version, c.version);
  }
}

namespace {

// A request's storage that counts what it holds, and a growth check that refuses the tree room
// past a limit of it, as the route's check refuses a tree its budget could not admit.
class CountedStorage final : public boost::json::memory_resource {
 public:
  size_t live() const { return live_; }

 private:
  // Boost.JSON asks no more than the default alignment, and frees a string's block with another
  // than it asked for it.
  void* do_allocate(std::size_t n, std::size_t) override {
    live_ += n;
    return ::operator new(n);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    live_ -= n;
    ::operator delete(p);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }

  size_t live_ = 0;
};

class RoomUpTo final : public qv::json::TreeGrowth {
 public:
  RoomUpTo(const CountedStorage& storage, size_t limit) : storage_(storage), limit_(limit) {}
  bool may_grow(size_t coming) noexcept override {
    const bool room = storage_.live() + coming <= limit_;
    refusals_ += room ? 0 : 1;
    return room;
  }
  size_t refusals() const { return refusals_; }

 private:
  const CountedStorage& storage_;
  const size_t limit_;
  size_t refusals_ = 0;
};

// Either reading of a body builds its params asking the growth check, and a tree it refuses
// room fails the body with the cut kind, once: the body is not read again for it. The same check
// lets a small body through, and a body's own faults keep their kind.
TEST(McpBody, ATreeRefusedRoomIsCutShortByEitherReading) {
  constexpr size_t kRoom = 64 * 1024;
  std::string big = "[0";
  for (int i = 1; i < 20'000; ++i) {
    // Piece by piece: g++ 12 at -O3 misreads "," + a temporary as overlapping copies.
    big += ',';
    big += std::to_string(i);
  }
  big += "]";
  const std::string call = R"({"method":"tools/call","params":{"name":"t","arguments":{"a":)";
  const struct {
    const char* what;
    std::string body;
    bool cut;
  } cases[] = {
      {"the strict reading", call + big + "}}}", true},
      // The strict reading stops at the repeated name before the params; the request reading
      // builds them.
      {"the request reading",
       R"({"method":"tools/call","x":1,"x":2,"params":{"name":"t","arguments":)" + big + "}}",
       true},
      // Refused by the strict reading before the repeat is met.
      {"a repeat after the params", call + big + R"(}},"x":1,"x":2})", true},
      {"another method", R"({"method":"tools/list","params":)" + big + "}", true},
      {"a small body", call + "[1,2,3]}}}", false},
      {"a small body read twice", R"({"method":"tools/call","x":1,"x":2,"params":[1]})", false},
      {"a fault of its own", call + "[1,2]}}", false},
      {"a fault met before a large tree",
       R"({"id":1.5,"method":"tools/call","params":)" + big + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountedStorage storage;
    RoomUpTo room(storage, kRoom);
    {
      const auto read = qv::pep::read_mcp_body(c.body, boost::json::storage_ptr(&storage), &room);
      const auto unchecked = qv::pep::read_mcp_body(c.body);
      if (c.cut) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, qv::json::ReadError::Kind::Cut);
        EXPECT_EQ(read.error().message, qv::json::msg::kTreeCut);
        EXPECT_EQ(room.refusals(), 1u);
        ASSERT_TRUE(unchecked) << "read whole without the check";
      } else if (!unchecked) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, qv::json::ReadError::Kind::Invalid);
        EXPECT_EQ(read.error().text(), unchecked.error().text());
      } else {
        ASSERT_TRUE(read) << read.error().text();
        EXPECT_EQ(read->request.params, unchecked->request.params);
        EXPECT_EQ(read->ambiguity, unchecked->ambiguity);
      }
    }
    EXPECT_EQ(storage.live(), 0u) << "what was built is freed";
  }
}

}  // namespace
