// The upstream response reader: framings, interim heads, faults, limits, and above all that the
// way the bytes are cut into reads never changes the result.
#include "pep/upstream/response_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv::pep {
namespace {

using Step = ResponseParser::Step;
using Headers = std::vector<HeaderMap::Entry>;

// Names a step for failure messages; "?" covers any value that none of the cases names.
const char* step_name(Step s) {
  switch (s) {
    case Step::More: return "More";
    case Step::Head: return "Head";
    case Step::Data: return "Data";
    case Step::Done: return "Done";
    case Step::Error: return "Error";
  }
  return "?";
}

// Everything a reader of one response can observe.
struct Outcome {
  int heads = 0;  // Head steps reported
  int status = 0;
  Headers headers;
  std::string body;
  Step end = Step::More;  // Done, Error, or More when neither came
  bool at_eof = false;    // the end came from eof()
  std::string rest;       // input left unread after Done
  bool reusable = false;
  bool started = false;
  std::string error;
  // The defaulted equality compares every field, so one comparison between two drives checks the
  // heads, status, headers, body, ending, leftover input, reuse, started flag and error text all
  // together.
  bool operator==(const Outcome&) const = default;
};

// Long texts are shown by their start and size.
std::string shown(std::string_view s) {
  // Strings up to 120 bytes are printed whole by the gtest printer, which escapes bytes that do
  // not print; longer ones show only their first 120 bytes and their size, so a failure over a 256
  // KiB head stays readable.
  if (s.size() <= 120) return ::testing::PrintToString(std::string(s));
  return ::testing::PrintToString(std::string(s.substr(0, 120))) + "...(" +
         std::to_string(s.size()) + " bytes)";
}

// Lets gtest print an Outcome when an EXPECT_EQ or ASSERT_EQ on two outcomes fails; it is found by
// argument-dependent lookup because it sits in the same namespace as Outcome.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{heads=" << o.heads << " status=" << o.status << " headers=[";
  for (const auto& [n, v] : o.headers) os << n << ":" << shown(v) << " ";
  return os << "] body=" << shown(o.body) << " end=" << step_name(o.end)
            << (o.at_eof ? "@eof" : "") << " rest=" << shown(o.rest)
            << " reusable=" << o.reusable << " started=" << o.started << " error=\"" << o.error
            << "\"}";
}

// Drives a parser the way a socket reader does: the bytes it did not use are kept, the next read
// is appended behind them, and next() is called until it asks for more. After the last piece the
// upstream closes its side if `close`. Checks on the way that Data is never empty and is made
// of input bytes, and that Done and Error are sticky.
Outcome drive(const std::vector<std::string_view>& pieces, bool close) {
  // One parser per drive, so each outcome starts from a fresh head state.
  ResponseParser p;
  Outcome o;
  std::string buffer;
  size_t piece = 0;
  // Pieces stop being fed once Done or Error came; those not fed are added to `rest` below.
  while (piece < pieces.size() && o.end == Step::More) {
    // `buffer` holds what the parser left unused plus the new piece; `in` views it, so `buffer` is
    // not touched again until the inner loop has ended.
    buffer.append(pieces[piece++]);
    std::string_view in = buffer;
    for (;;) {
      // The view before the call, so a Data step can be checked against the exact bytes the call
      // was given.
      const std::string_view before = in;
      std::string_view data;
      const Step s = p.next(in, data);
      // More means the parser used or kept everything it could; what is left in `in` waits for the
      // next piece.
      if (s == Step::More) break;
      if (s == Step::Head) {
        ++o.heads;
        o.status = p.status();
        // Copied at each Head step, so a later Head would overwrite it while `heads` counts both.
        o.headers = p.headers().entries();
      } else if (s == Step::Data) {
        if (data.empty()) ADD_FAILURE() << "an empty Data step";
        // The piece is the input's own bytes, right in front of what is left.
        const char* end = before.data() + before.size();
        // Data must lie inside the input, and what is left must be exactly the bytes right behind
        // it: with "abcXYZ" in front, Data "abc" must leave `in` as "XYZ", 3 bytes starting where
        // "abc" ends.
        if (data.data() < before.data() || data.data() + data.size() > end ||
            in.size() != static_cast<size_t>(end - (data.data() + data.size())) ||
            (!in.empty() && in.data() != data.data() + data.size())) {
          ADD_FAILURE() << "Data is not the bytes just taken from the input";
        }
        o.body.append(data);
      } else {
        o.end = s;
        // Done or Error ends the inner loop with the unread bytes still in `in`.
        break;
      }
    }
    // Keeps only the unused bytes. The new string is built from the view before it is assigned, so
    // the view into the old buffer is still valid while it is copied.
    buffer = std::string(in);
  }
  // eof() is only called when neither Done nor Error came and the upstream closes; without the
  // close, `end` stays More, as for a head still waiting.
  if (o.end == Step::More && close) {
    o.end = p.eof();
    o.at_eof = true;
  }
  o.rest = buffer;
  // Pieces never fed are added too, so `rest` is all the unread input wherever the cuts fell,
  // which is what lets a cut after the end of the response compare equal to the whole.
  for (; piece < pieces.size(); ++piece) o.rest.append(pieces[piece]);
  // The unread input before it is cleared on Error, kept for the stickiness check below.
  const std::string left = o.rest;
  // After an error the connection is dropped: what was left unread is of no interest.
  if (o.end == Step::Error) o.rest.clear();
  o.reusable = p.reusable();
  o.started = p.started();
  o.error = p.error();
  // Once ended, offering the leftover bytes again must give the same step and use none of them,
  // and a close must give the same step too.
  if (o.end != Step::More) {
    // An ended parser keeps its answer and leaves the input alone.
    std::string_view in = left, data;
    if (p.next(in, data) != o.end || in.size() != left.size()) {
      ADD_FAILURE() << "next() after " << step_name(o.end) << " is not sticky";
    }
    if (p.eof() != o.end) ADD_FAILURE() << "eof() after " << step_name(o.end) << " is not sticky";
  }
  return o;
}

// The response arrives as a single read.
Outcome whole(std::string_view s, bool close) {
  return drive({s}, close);
}

// Cuts `s` into `n`-byte pieces, the last one shorter: 10 bytes in pieces of 4 give 4, 4 and 2. An
// empty `s` gives no pieces at all, so drive() never calls next() and only the close can end it.
std::vector<std::string_view> pieces_of(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size(); i += n) out.push_back(s.substr(i, n));
  return out;
}

// The same response cut at every byte boundary, and one byte at a time, reads like the whole.
void expect_split_invariant(std::string_view input, bool close) {
  // The reference is the response read in one piece.
  const Outcome expected = whole(input, close);
  // The cut runs from 0 to the full size inclusive, so it also covers an empty first piece and an
  // empty second piece.
  for (size_t i = 0; i <= input.size(); ++i) {
    const Outcome got = drive({input.substr(0, i), input.substr(i)}, close);
    // ASSERT stops at the first cut that differs, so one fault does not print hundreds of
    // failures.
    ASSERT_EQ(got, expected) << "cut at " << i << " of " << input.size() << " bytes";
  }
  // One byte per read puts every line end, chunk size and head end across a read boundary.
  EXPECT_EQ(drive(pieces_of(input, 1), close), expected) << "one byte at a time";
}

// ---- framings ------------------------------------------------------------------------------

struct FramingCase {
  // The expected headers are listed as the final head holds them, in order, with lower-cased
  // names.
  const char* name;
  std::string input;
  bool close;  // the upstream closes after the bytes
  int status;
  // Names lower-cased, values as sent, malformed lines absent.
  Headers headers;
  std::string body;
  bool at_eof;  // the end is the close
  bool reusable;
  // Input expected to be left unread after Done; only responses followed by more bytes set it.
  std::string rest = {};
};

const std::vector<FramingCase>& framing_cases() {
  // Built once on first use and shared by the whole-response test and the every-cut test. Cases
  // with `close` set have bodies that run to the close, so they end at eof() and are never
  // reusable.
  static const std::vector<FramingCase> cases = {
      {"content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello", false,
       200, {{"content-length", "5"}, {"content-type", "text/plain"}}, "hello", false, true},
      {"content-length zero", "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\n\r\n", false, 202,
       {{"content-length", "0"}}, "", false, true},
      {"content-length repeated with the same value",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 003\r\n\r\nabc", false, 200,
       {{"content-length", "3"}, {"content-length", "003"}}, "abc", false, true},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n6 ; a ; b=\"c d\"\r\n world\r\nA\r\n0123456789\r\n"
       "0;last\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n",
       false, 200, {{"transfer-encoding", "chunked"}}, "hello world0123456789", false, true},
      {"chunked with bare LF line ends",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nc\nhello\r\nworld\n0\n\n", false, 200,
       {{"transfer-encoding", "chunked"}}, "hello\r\nworld", false, true},
      {"chunked, 15 hex digits is still a size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n00000000000000a\r\n0123456789\r\n"
       "0\r\n\r\n",
       false, 200, {{"transfer-encoding", "chunked"}}, "0123456789", false, true},
      {"chunked is the last of several codings",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, 200, {{"transfer-encoding", "gzip"}, {"transfer-encoding", "Chunked"}}, "abc",
       false, true},
      {"chunked framing wins over content-length (and the connection is not reused)",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, 200, {{"content-length", "100"}, {"transfer-encoding", "chunked"}}, "abc", false,
       false},
      {"a coding after chunked leaves the body running to the close",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true,
       200, {{"transfer-encoding", "chunked, gzip"}}, "3\r\nabc\r\n0\r\n\r\n", true, false},
      {"no framing: the body runs to the close",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\ndata: 1\n\ndata: 2\n\n", true,
       200, {{"content-type", "text/event-stream"}}, "data: 1\n\ndata: 2\n\n", true, false},
      {"an empty body running to the close", "HTTP/1.1 200 OK\r\n\r\n", true, 200, {}, "", true,
       false},
      {"204 has no body whatever it announces",
       "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\nHTTP/1.1 200 OK\r\n", false, 204,
       {{"content-length", "7"}}, "", false, true, "HTTP/1.1 200 OK\r\n"},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false, 304,
       {{"transfer-encoding", "chunked"}}, "", false, true},
      {"interim 100 and 103 are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>; rel=preload\r\n"
       "\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false, 200, {{"content-length", "2"}}, "ok", false, true},
      {"interim head with a reason-less status line and LF ends",
       "HTTP/1.1 102\n\nHTTP/1.1 201\nContent-Length: 1\n\nx", false, 201,
       {{"content-length", "1"}}, "x", false, true},
      {"blank lines before a status line are skipped",
       "\r\n\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200,
       {{"content-length", "1"}}, "x", false, true},
      {"obs-fold continuation lines are joined with one space",
       "HTTP/1.1 200 OK\r\nX-Long: one\r\n  two \r\n\tthree\r\n \r\nX-Next: n\r\n"
       "Content-Length: 0\r\n\r\n",
       false, 200, {{"x-long", "one two three"}, {"x-next", "n"}, {"content-length", "0"}}, "",
       false, true},
      {"a folded framing header still frames",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, 200, {{"transfer-encoding", "gzip, chunked"}}, "ab", false, true},
      {"malformed header lines are dropped, the response stands",
       "HTTP/1.1 200 OK\r\n continuation before any field\r\nBad Name: x\r\nX-Ctl: a\x01"
       "b\r\n folded into a dropped line\r\nX-Del: \x7f\r\nNo colon\r\n: no name\r\n"
       "Na(me): x\r\nX-Fold: a\r\n b\x02\r\nX-Good: caf\xc3\xa9\r\nContent-Length: 2\r\n\r\nok",
       false, 200, {{"x-good", "caf\xc3\xa9"}, {"content-length", "2"}}, "ok", false, true},
      {"names are lower-cased, values kept byte for byte",
       "HTTP/1.1 200 OK\r\nMCP-Session-Id: AbC\r\nX-Empty:\r\nX-Tab:\ta\tb \t\r\n\r\n", true,
       200, {{"mcp-session-id", "AbC"}, {"x-empty", ""}, {"x-tab", "a\tb"}}, "", true, false},
      {"a pipelined response after a content-length body is left in the input",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
       "\r\n",
       false, 200, {{"content-length", "3"}}, "abc", false, true,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"a pipelined response after a chunked body is left in the input",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nHTTP/1.1 404 "
       "Not Found\r\n\r\n",
       false, 200, {{"transfer-encoding", "chunked"}}, "a", false, true,
       "HTTP/1.1 404 Not Found\r\n\r\n"},
      {"HTTP/1.0 with a length closes by default",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, {{"content-length", "2"}},
       "ok", false, false},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n"
       "\r\nok",
       false, 200, {{"connection", "Keep-Alive"}, {"content-length", "2"}}, "ok", false, true},
  };
  return cases;
}

// Every framing case, read in one piece, must report exactly one Head, skipping interim heads, and
// end in Done without an error.
TEST(ResponseParserFraming, WholeResponses) {
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome o = whole(c.input, c.close);
    EXPECT_EQ(o.heads, 1);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.headers, c.headers);
    EXPECT_EQ(o.body, c.body);
    // The parser's error text is printed when the response did not end in Done.
    EXPECT_EQ(o.end, Step::Done) << o.error;
    EXPECT_EQ(o.at_eof, c.at_eof);
    EXPECT_EQ(o.reusable, c.reusable);
    EXPECT_TRUE(o.started);
    EXPECT_EQ(o.rest, c.rest);
    EXPECT_EQ(o.error, "");
  }
}

// Each framing case must give the same whole Outcome at every cut and in one-byte reads.
TEST(ResponseParserFraming, EveryCutReadsLikeTheWhole) {
  for (const auto& c : framing_cases()) {
    SCOPED_TRACE(c.name);
    expect_split_invariant(c.input, c.close);
  }
}

// A head is reported as soon as it is whole, before any of its body arrives; here each read is a
// fresh view, not a kept buffer.
TEST(ResponseParserFraming, TheHeadIsReportedBeforeTheBodyArrives) {
  ResponseParser p;
  std::string_view in = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n", data;
  ASSERT_EQ(p.next(in, data), Step::Head);
  EXPECT_EQ(p.status(), 200);
  // The head used all 40 bytes, so nothing is left and more is needed.
  EXPECT_EQ(p.next(in, data), Step::More);
  in = "ab";
  ASSERT_EQ(p.next(in, data), Step::Data);
  EXPECT_EQ(data, "ab");
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(p.next(in, data), Step::More);
  in = "cdHTTP";
  // Only 2 of the 4 announced bytes remain, so "cd" is the body and "HTTP" stays in the input.
  ASSERT_EQ(p.next(in, data), Step::Data);
  EXPECT_EQ(data, "cd");
  EXPECT_EQ(p.next(in, data), Step::Done);
  // The bytes behind the body are left for the next response on the connection.
  EXPECT_EQ(in, "HTTP");
}

// An incomplete head is neither consumed nor copied: the caller must offer the same bytes again.
TEST(ResponseParserFraming, AnIncompleteHeadIsLeftInTheInput) {
  ResponseParser p;
  const std::string_view part = "HTTP/1.1 200 OK\r\nContent-Le";
  std::string_view in = part, data;
  EXPECT_EQ(p.next(in, data), Step::More);
  EXPECT_EQ(in, part);
  // Bytes of a status line count as started even though no head was read.
  EXPECT_TRUE(p.started());
}

// ---- faults --------------------------------------------------------------------------------

struct FaultCase {
  const char* name;
  std::string input;
  bool close;
  std::string error;
  // For example "hel" when a 3-byte chunk is followed by more data than its size.
  std::string body = {};  // delivered before the fault
};

// Heads reused as prefixes for body and close faults; kLengthHead announces 5 bytes.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kLengthHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

// Always with the 5-byte body "hello", so only the value of the header decides the outcome.
std::string with_length(std::string_view value) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::string(value) + "\r\n\r\nhello";
}

const std::vector<FaultCase>& fault_cases() {
  // Chunk sizes are limited by digit count, not value: 15 hex digits are accepted in the framing
  // cases, but 16 digits worth only 10 are refused here. "18446744073709551616" is one more than
  // the largest 64-bit unsigned value. A space after a chunk size is accepted in the framing
  // cases, but one before it is not.
  static const std::vector<FaultCase> cases = {
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", false, "invalid response status line"},
      {"HTTP/1.2", "HTTP/1.2 200 OK\r\n\r\n", false, "invalid response status line"},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", false, "invalid response status line"},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, "invalid response status line"},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, "invalid response status line"},
      {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", false, "invalid response status line"},
      {"non-digit status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "invalid response status line"},
      {"no space before the reason", "HTTP/1.1 200OK\r\n\r\n", false,
       "invalid response status line"},
      {"two spaces before the status", "HTTP/1.1  200 OK\r\n\r\n", false,
       "invalid response status line"},
      {"not HTTP at all", "SSH-2.0-server\r\n\r\n", false, "invalid response status line"},
      {"a folded line first", " HTTP/1.1 200 OK\r\n\r\n", false, "invalid response status line"},
      {"bad final status after an interim head",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2 OK\r\n\r\n", false,
       "invalid response status line"},
      {"101 switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", false,
       "unexpected 101 Switching Protocols"},
      {"conflicting content-lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false,
       "invalid content-length"},
      {"content-length list", with_length("5, 5"), false, "invalid content-length"},
      {"negative content-length", with_length("-5"), false, "invalid content-length"},
      {"signed content-length", with_length("+5"), false, "invalid content-length"},
      {"hex content-length", with_length("0x5"), false, "invalid content-length"},
      {"content-length with letters", with_length("5a"), false, "invalid content-length"},
      {"content-length with inner space", with_length("5 5"), false, "invalid content-length"},
      {"empty content-length", with_length(""), false, "invalid content-length"},
      {"content-length beyond 64 bits", with_length("18446744073709551616"), false,
       "invalid content-length"},
      {"folded content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 2\r\n\r\n", false,
       "invalid content-length"},
      {"bad content-length in an interim head",
       "HTTP/1.1 103 Early Hints\r\nContent-Length: x\r\n\r\n", false,
       "invalid content-length"},
      {"non-hex chunk size", kChunkedHead + "g\r\nx\r\n0\r\n\r\n", false, "invalid chunk size"},
      {"0x chunk size", kChunkedHead + "0x5\r\nhello\r\n0\r\n\r\n", false, "invalid chunk size"},
      {"negative chunk size", kChunkedHead + "-1\r\n", false, "invalid chunk size"},
      {"empty chunk size", kChunkedHead + "\r\nhello\r\n", false, "invalid chunk size"},
      {"chunk size led by a space", kChunkedHead + " 5\r\nhello\r\n", false,
       "invalid chunk size"},
      {"16 hex digits", kChunkedHead + "000000000000000a\r\n0123456789\r\n0\r\n\r\n", false,
       "invalid chunk size"},
      {"17 hex digits", kChunkedHead + "1234567890abcdef0\r\n", false, "invalid chunk size"},
      {"a second number after the size", kChunkedHead + "5 6\r\nhello\r\n0\r\n\r\n", false,
       "invalid chunk size"},
      {"chunk data not followed by CRLF", kChunkedHead + "5\r\nhelloXX\r\n0\r\n\r\n", false,
       "invalid chunk framing", "hello"},
      {"last chunk glued to the data", kChunkedHead + "5\r\nhello0\r\n\r\n", false,
       "invalid chunk framing", "hello"},
      {"chunk data longer than its size", kChunkedHead + "3\r\nhello\r\n0\r\n\r\n", false,
       "invalid chunk framing", "hel"},
      // Chunk-size lines are short; a long one is refused whether or not its end has come.
      {"an endless chunk-size line", kChunkedHead + "5;" + std::string(5000, 'e'), false,
       "invalid chunk size line"},
      {"an overlong chunk extension",
       kChunkedHead + "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n", false,
       "invalid chunk size line"},
  };
  // Built once, like the framing cases, and shared by the two fault tests.
  return cases;
}

// Every fault is found from the bytes alone, before any close.
TEST(ResponseParserFaults, WholeResponses) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    const Outcome o = whole(c.input, c.close);
    // Any leftover input is cleared by drive() after an Error, so only the step, error text and
    // body delivered before it are compared.
    EXPECT_EQ(o.end, Step::Error);
    EXPECT_FALSE(o.at_eof);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.body, c.body);
    EXPECT_TRUE(o.started);
  }
}

// The error text and the body delivered before the fault must not depend on where the reads were
// cut.
TEST(ResponseParserFaults, EveryCutFailsLikeTheWhole) {
  for (const auto& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    expect_split_invariant(c.input, c.close);
  }
}

// ---- the upstream closing ------------------------------------------------------------------

TEST(ResponseParserEof, InEachState) {
  // One close per case, at a different point of a response.
  const struct {
    const char* name;
    std::string input;
    // Done only for a body that runs to the close; any other close is an Error.
    Step end;
    // Blank lines before a status line do not count as a started response.
    bool started;
    std::string error;
    std::string body = {};
  } cases[] = {
      {"nothing came", "", Step::Error, false,
       "the upstream closed the connection before answering"},
      {"only blank lines came", "\r\n\r\n", Step::Error, false,
       "the upstream closed the connection before answering"},
      {"inside the status line", "HTTP/1.1 2", Step::Error, true,
       "the upstream closed the connection inside a response head"},
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", Step::Error, true,
       "the upstream closed the connection inside a response head"},
      {"after an interim head", "HTTP/1.1 100 Continue\r\n\r\n", Step::Error, true,
       "the upstream closed the connection inside a response head"},
      {"inside a content-length body", kLengthHead + "hel", Step::Error, true,
       "the upstream closed the connection before the end of the body", "hel"},
      {"before a content-length body", kLengthHead, Step::Error, true,
       "the upstream closed the connection before the end of the body"},
      {"before the first chunk size", kChunkedHead, Step::Error, true,
       "the upstream closed the connection before the end of the body"},
      {"inside a chunk size", kChunkedHead + "1", Step::Error, true,
       "the upstream closed the connection before the end of the body"},
      {"inside chunk data", kChunkedHead + "5\r\nhel", Step::Error, true,
       "the upstream closed the connection before the end of the body", "hel"},
      {"before the CRLF after chunk data", kChunkedHead + "5\r\nhello", Step::Error, true,
       "the upstream closed the connection before the end of the body", "hello"},
      {"inside the trailers", kChunkedHead + "0\r\nX-T: 1\r\n", Step::Error, true,
       "the upstream closed the connection before the end of the body"},
      {"before the empty line ending the trailers", kChunkedHead + "0\r\n", Step::Error, true,
       "the upstream closed the connection before the end of the body"},
      {"a body running to the close", "HTTP/1.1 200 OK\r\n\r\nabc", Step::Done, true, "",
       "abc"},
      {"a HTTP/1.0 body running to the close", "HTTP/1.0 200 OK\r\n\r\nabc", Step::Done, true,
       "", "abc"},
  };
  // Each case is read whole with a close, then at every cut with a close.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = whole(c.input, true);
    EXPECT_EQ(o.end, c.end);
    EXPECT_TRUE(o.at_eof);
    EXPECT_EQ(o.started, c.started);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.body, c.body);
    // Never reusable after a close, not even when the close ended a body that runs to it.
    EXPECT_FALSE(o.reusable);
    expect_split_invariant(c.input, true);
  }
}

TEST(ResponseParserEof, AfterAnEmptyContentLengthHead) {
  // The head is all there is: the response is complete even if the caller sees the close
  // before asking for the next step.
  ResponseParser p;
  // The head announces an empty body, so the head is the whole response.
  std::string_view in = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", data;
  ASSERT_EQ(p.next(in, data), Step::Head);
  // The close after the head, with no further next() call, still gives Done, and the connection
  // stays reusable.
  EXPECT_EQ(p.eof(), Step::Done);
  EXPECT_TRUE(p.reusable());
}

// ---- size limits ---------------------------------------------------------------------------

constexpr size_t kMax = ResponseParser::kMaxHead;

// A final head of exactly `size` bytes, its terminating empty line included.
std::string head_of_size(size_t size, std::string_view status = "200 OK") {
  // With the default status the start is 24 bytes and the end 23, so the padding is size - 47; a
  // smaller size would wrap the unsigned subtraction.
  const std::string start = "HTTP/1.1 " + std::string(status) + "\r\nX-Pad: ";
  const std::string end = "\r\nContent-Length: 2\r\n\r\n";
  // For kMax this gives 262097 'p' bytes, making the head exactly 262144 bytes.
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// Trailers of exactly `size` bytes, the empty line that ends them included.
std::string trailers_of_size(size_t size) {
  // Each full line is 1000 bytes: 5 for "X-T: ", 993 't' bytes and 2 for CRLF.
  std::string t;
  while (size - t.size() > 1000) t += "X-T: " + std::string(993, 't') + "\r\n";
  // The last line takes what remains minus 9 bytes: "X-U: ", its CRLF and the empty line. For
  // kMax, 262 full lines leave 144 bytes, so 135 'u' bytes; the remainder must be at least 9.
  return t + "X-U: " + std::string(size - t.size() - 9, 'u') + "\r\n\r\n";
}

// Large inputs are checked in reads of several sizes and cut around the limit, where a
// miscount would show.
void expect_large_split_invariant(const std::string& input, bool close, size_t around) {
  // Cutting at every byte of a 256 KiB input would be far too slow, so reads of fixed sizes stand
  // in, plus cuts near the limit.
  const Outcome expected = whole(input, close);
  for (size_t n : {1000, 4096, 65536}) {
    EXPECT_EQ(drive(pieces_of(input, n), close), expected) << "reads of " << n;
  }
  // Cuts from 4 bytes before to 4 bytes after `around`, never past the end of the input; `around`
  // must be at least 4.
  for (size_t i = around - 4; i <= around + 4 && i <= input.size(); ++i) {
    EXPECT_EQ(drive({std::string_view(input).substr(0, i), std::string_view(input).substr(i)},
                    close),
              expected)
        << "cut at " << i;
  }
}

// A head of exactly kMax bytes, its empty line included, is accepted; one byte more is refused.
TEST(ResponseParserLimits, HeadUpToTheLimit) {
  const std::string at = head_of_size(kMax) + "ok";
  ASSERT_EQ(head_of_size(kMax).size(), kMax);
  const Outcome ok = whole(at, false);
  EXPECT_EQ(ok.end, Step::Done) << ok.error;
  EXPECT_EQ(ok.body, "ok");
  expect_large_split_invariant(at, false, kMax);

  const std::string over = head_of_size(kMax + 1) + "ok";
  const Outcome bad = whole(over, false);
  EXPECT_EQ(bad.end, Step::Error);
  EXPECT_EQ(bad.error, "response head too large");
  // The oversized head is refused before it is reported as a Head.
  EXPECT_EQ(bad.heads, 0);
  expect_large_split_invariant(over, false, kMax);
}

// The close is never used here: the limit alone must end the endless head.
TEST(ResponseParserLimits, AnEndlessHeadIsRefusedOnceOverTheLimit) {
  // Without its end the head is refused as soon as it cannot fit, not at the close.
  const std::string endless = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kMax, 'p');
  const Outcome o = drive(pieces_of(endless, 4096), false);
  EXPECT_EQ(o.end, Step::Error);
  EXPECT_EQ(o.error, "response head too large");

  // Exactly kMax bytes with no end yet is not over the limit, so the parser still waits.
  const std::string short_of = endless.substr(0, kMax);
  const Outcome waiting = drive(pieces_of(short_of, 4096), false);
  EXPECT_EQ(waiting.end, Step::More);
}

// Three heads of close to kMax bytes each add up to about three times the limit, yet each is
// checked on its own.
TEST(ResponseParserLimits, EachInterimHeadHasItsOwnLimit) {
  const std::string input = head_of_size(kMax - 100, "103 Early Hints") +
                            head_of_size(kMax - 100, "100 Continue") + head_of_size(kMax) + "ok";
  const Outcome o = whole(input, false);
  EXPECT_EQ(o.end, Step::Done) << o.error;
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "ok");
  // Reads of 4096 bytes put each head's end at a different place within a read.
  EXPECT_EQ(drive(pieces_of(input, 4096), false), o);
}

TEST(ResponseParserLimits, TrailersUpToTheLimit) {
  // Ends with the last-chunk line, so the trailer count starts right after it.
  const std::string head = kChunkedHead + "2\r\nok\r\n0\r\n";
  const std::string at = head + trailers_of_size(kMax) + "next";
  ASSERT_EQ(trailers_of_size(kMax).size(), kMax);
  const Outcome ok = whole(at, false);
  EXPECT_EQ(ok.end, Step::Done) << ok.error;
  EXPECT_EQ(ok.body, "ok");
  // Bytes after the trailers are left unread, showing that the response ended exactly at their
  // empty line.
  EXPECT_EQ(ok.rest, "next");
  // The cuts fall around the end of the trailers.
  expect_large_split_invariant(at, false, head.size() + kMax);

  const std::string over = head + trailers_of_size(kMax + 1);
  const Outcome bad = whole(over, false);
  EXPECT_EQ(bad.end, Step::Error);
  EXPECT_EQ(bad.error, "response trailers too large");
  expect_large_split_invariant(over, false, head.size() + kMax);
}

// Sizes of one less than, equal to and one more than the limit, with the 9 bytes of name, colon,
// space and line ends counted in.
TEST(ResponseParserLimits, OneTrailerLineAsLongAsTheLimit) {
  // A single line is where a count made only of whole lines and one made of a line still
  // arriving can disagree.
  const std::string head = kChunkedHead + "0\r\n";
  for (size_t size : {kMax - 1, kMax, kMax + 1}) {
    SCOPED_TRACE(size);
    const std::string input = head + "X-T: " + std::string(size - 9, 't') + "\r\n\r\n";
    const Outcome o = whole(input, false);
    EXPECT_EQ(o.end, size <= kMax ? Step::Done : Step::Error) << o.error;
    // Cuts near input.size() - 4 fall just before the line's CRLF and the empty line that follow.
    expect_large_split_invariant(input, false, input.size() - 4);
  }
}

// ---- connection reuse ----------------------------------------------------------------------

TEST(ResponseParserReuse, Table) {
  // Connection tokens are matched without regard to case, within comma lists and across repeated
  // Connection headers; close wins over keep-alive in either order, and "closed" is not the close
  // token. HTTP/1.0 needs both keep-alive and a framed body.
  const struct {
    std::string input;
    bool reusable;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: Keep-Alive, CLOSE\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.1 200 OK\r\nConnection: upgrade\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true},
      // Two framings at once: read as chunked, but the connection is not trusted again.
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"HTTP/1.1 200 OK\r\n\r\n", false},  // runs to the close
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", true},
      {"HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: x, Keep-Alive\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", false},  // runs to the close
      {"HTTP/1.0 200 OK\r\nConnection: close, keep-alive\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n"
       "Content-Length: 0\r\n\r\n",
       false},
      // The final head decides, not an interim one.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       false},
      {"HTTP/1.0 103 Early Hints\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       true},
  };
  // Each input is read whole with a close. A framed response ends in Done before the close is
  // seen, so only responses that run to the close end at eof().
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Outcome o = whole(c.input, true);
    // Every case here is a complete response, whatever its reuse.
    EXPECT_EQ(o.end, Step::Done) << o.error;
    EXPECT_EQ(o.reusable, c.reusable);
  }
}

// ---- one header line -----------------------------------------------------------------------

TEST(ResponseHeaderLine, AcceptsTokenNamesAndCleanValues) {
  using Field = std::optional<std::pair<std::string_view, std::string_view>>;
  // A field holds the name and the trimmed value; nullopt when the line is refused.
  const struct {
    std::string_view line;
    Field field;
  } cases[] = {
      {"Content-Type: text/plain", {{"Content-Type", "text/plain"}}},
      {"x:  a b \t", {{"x", "a b"}}},
      {"x:", {{"x", ""}}},
      {"x: a\tb", {{"x", "a\tb"}}},
      {"x: v: w", {{"x", "v: w"}}},
      {"!#$%&'*+-.^_`|~09az: v", {{"!#$%&'*+-.^_`|~09az", "v"}}},
      {"x: caf\xc3\xa9", {{"x", "caf\xc3\xa9"}}},
      {": v", std::nullopt},
      {"no colon", std::nullopt},
      {"", std::nullopt},
      {"bad name: v", std::nullopt},
      {"x : v", std::nullopt},
      {" x: v", std::nullopt},
      {"na(me): v", std::nullopt},
      {"na\xc3\xa9: v", std::nullopt},
      {"x: a\x01b", std::nullopt},
      {"x: a\rb", std::nullopt},
      {"x: a\nb", std::nullopt},
      {"x: \x7f", std::nullopt},
      {std::string_view("x: a\0b", 6), std::nullopt},
  };
  // The line is printed with its control bytes escaped, so a failing case can be told apart.
  for (const auto& c : cases) {
    EXPECT_EQ(response_header_line(c.line), c.field) << ::testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace qv::pep
