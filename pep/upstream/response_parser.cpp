#include "pep/upstream/response_parser.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qv::pep {

namespace {

// A chunk-size line longer than this is not a chunk size.
constexpr size_t kMaxChunkLine = 4096;

// The characters of a token (field names), as a table: every byte of every header goes
// through it.
constexpr auto kTchar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool is_tchar(unsigned char c) {
  return kTchar[c];
}

bool is_ws(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool clean_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The last element of a comma-separated list value.
std::string_view last_element(std::string_view v) {
  const size_t comma = v.rfind(',');
  return trim_ws(comma == std::string_view::npos ? v : v.substr(comma + 1));
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    if (ascii_iequals(trim_ws(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::optional<std::pair<std::string_view, std::string_view>> response_header_line(
    std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  for (unsigned char c : name) {
    if (!is_tchar(c)) return std::nullopt;
  }
  const std::string_view value = trim_ws(line.substr(colon + 1));
  if (!clean_value(value)) return std::nullopt;
  return std::make_pair(name, value);
}

ResponseParser::Step ResponseParser::fail(std::string why) {
  state_ = State::Error;
  error_ = std::move(why);
  return Step::Error;
}

std::optional<std::string_view> ResponseParser::take_line(std::string_view& in) {
  // Limits count a line's bytes with its LF, and a line still arriving as if its LF came next,
  // so that a line is refused the same way however its bytes were cut into reads.
  const bool trailers = state_ == State::Trailers;
  const size_t room = trailers ? kMaxHead - trailer_bytes_ : kMaxChunkLine;
  const size_t nl = in.find('\n');
  const size_t size =
      partial_line_.size() + (nl == std::string_view::npos ? in.size() + 1 : nl + 1);
  if (size > room) {
    fail(trailers ? "response trailers too large" : "invalid chunk size line");
    return std::nullopt;
  }
  if (nl == std::string_view::npos) {
    partial_line_.append(in);
    in = {};
    return std::nullopt;
  }
  if (trailers) trailer_bytes_ += size;
  if (partial_line_.empty()) {
    const std::string_view line = in.substr(0, nl);
    in.remove_prefix(nl + 1);
    return strip_cr(line);
  }
  partial_line_.append(in.substr(0, nl));
  in.remove_prefix(nl + 1);
  // The caller is done with the line before it takes the next one.
  joined_.swap(partial_line_);
  partial_line_.clear();
  return strip_cr(joined_);
}

ResponseParser::Step ResponseParser::read_head(std::string_view& in) {
  for (;;) {
    // Blank lines before a status line are tolerated.
    while (!in.empty() && (in.front() == '\r' || in.front() == '\n')) in.remove_prefix(1);
    if (in.empty()) return Step::More;
    started_ = true;
    // The head ends at an empty line: LF LF, or LF CR LF. A head that came in many reads is
    // offered again each time with more behind it; searching it afresh each time would cost
    // time quadratic in its size, so the search resumes where the last one could not decide.
    size_t end = std::string_view::npos;
    for (size_t pos = std::min(head_searched_, in.size());;) {
      const size_t nl = in.find('\n', pos);
      if (nl == std::string_view::npos || nl + 1 >= in.size()) break;
      if (in[nl + 1] == '\n') {
        end = nl + 2;
        break;
      }
      if (in[nl + 1] == '\r') {
        if (nl + 2 >= in.size()) break;
        if (in[nl + 2] == '\n') {
          end = nl + 3;
          break;
        }
      }
      pos = nl + 1;
    }
    if (end == std::string_view::npos) {
      if (in.size() > kMaxHead) return fail("response head too large");
      // An end not found yet starts with one of the last two bytes at the earliest.
      head_searched_ = in.size() < 2 ? 0 : in.size() - 2;
      return Step::More;
    }
    head_searched_ = 0;
    if (end > kMaxHead) return fail("response head too large");
    std::string_view head = in.substr(0, end);
    in.remove_prefix(end);

    // The status line: HTTP/1.x, a space, three digits, then the end or a space and a reason.
    size_t nl = head.find('\n');
    const std::string_view status_line = strip_cr(head.substr(0, nl));
    head.remove_prefix(nl + 1);
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
        (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ' ||
        status_line[9] < '1' || status_line[9] > '9' || status_line[10] < '0' ||
        status_line[10] > '9' || status_line[11] < '0' || status_line[11] > '9' ||
        (status_line.size() > 12 && !is_ws(status_line[12]))) {
      return fail("invalid response status line");
    }
    status_ = (status_line[9] - '0') * 100 + (status_line[10] - '0') * 10 + (status_line[11] - '0');
    keep_alive_ = status_line[7] == '1';
    headers_ = HeaderMap();

    bool has_te = false, chunked = false, close = false;
    std::optional<uint64_t> length;
    // Header lines; a line that starts with a space or tab continues the previous value.
    std::string folded;
    std::string_view pending_name, pending_value;
    bool have_pending = false, pending_folded = false;
    auto commit = [&]() -> bool {
      if (!have_pending) return true;
      const std::string_view value = pending_folded ? std::string_view(folded) : pending_value;
      have_pending = false;
      if (pending_folded && !clean_value(value)) return true;  // dropped like any bad line
      // Only three names matter for the framing; their lengths differ.
      const size_t len = pending_name.size();
      if (len == 10 && ascii_iequals(pending_name, "connection")) {
        // close wins over keep-alive, whatever their order.
        if (has_token(value, "close")) close = true;
        if (has_token(value, "keep-alive") && status_line[7] == '0') keep_alive_ = true;
      } else if (len == 17 && ascii_iequals(pending_name, "transfer-encoding")) {
        has_te = true;
        chunked = ascii_iequals(last_element(value), "chunked");
      } else if (len == 14 && ascii_iequals(pending_name, "content-length")) {
        uint64_t n = 0;
        const auto* b = value.data();
        const auto* e = value.data() + value.size();
        auto [p, ec] = std::from_chars(b, e, n);
        if (value.empty() || ec != std::errc() || p != e || value.front() == '+' ||
            (length && *length != n)) {
          return false;
        }
        length = n;
      }
      headers_.add(pending_name, value);
      return true;
    };
    while (!head.empty()) {
      nl = head.find('\n');
      const std::string_view line = strip_cr(head.substr(0, nl));
      head.remove_prefix(nl + 1);
      if (line.empty()) break;
      if (is_ws(line.front())) {
        if (!have_pending) continue;  // a continuation of a dropped line
        if (!pending_folded) {
          folded.assign(pending_value);
          pending_folded = true;
        }
        const std::string_view more = trim_ws(line);
        if (!more.empty()) {
          if (!folded.empty()) folded.push_back(' ');
          folded.append(more);
        }
        continue;
      }
      if (!commit()) return fail("invalid content-length");
      if (auto field = response_header_line(line)) {
        pending_name = field->first;
        pending_value = field->second;
        have_pending = true;
        pending_folded = false;
      }
    }
    if (!commit()) return fail("invalid content-length");
    if (close) keep_alive_ = false;

    if (status_ < 200) {
      if (status_ == 101) return fail("unexpected 101 Switching Protocols");
      continue;  // an interim head: the final one follows
    }
    if (status_ == 204 || status_ == 304) {
      state_ = State::Done;
    } else if (has_te) {
      // Both framings at once: the chunked one is read, and the connection is not trusted
      // with another request.
      if (length) keep_alive_ = false;
      if (chunked) {
        state_ = State::ChunkSize;
      } else {
        until_close_ = true;
        state_ = State::UntilClose;
      }
    } else if (length) {
      left_ = *length;
      // An empty body is complete with its head, as for 204.
      state_ = left_ == 0 ? State::Done : State::Length;
    } else {
      until_close_ = true;
      state_ = State::UntilClose;
    }
    return Step::Head;
  }
}

ResponseParser::Step ResponseParser::next(std::string_view& in, std::string_view& data) {
  for (;;) {
    switch (state_) {
      case State::Head:
        return read_head(in);
      case State::Length: {
        if (left_ == 0) {
          state_ = State::Done;
          return Step::Done;
        }
        if (in.empty()) return Step::More;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        data = in.substr(0, n);
        in.remove_prefix(n);
        left_ -= n;
        return Step::Data;
      }
      case State::UntilClose:
        if (in.empty()) return Step::More;
        data = in;
        in = {};
        return Step::Data;
      case State::ChunkSize: {
        auto line = take_line(in);
        if (!line) return state_ == State::Error ? Step::Error : Step::More;
        uint64_t size = 0;
        size_t digits = 0;
        for (; digits < line->size(); ++digits) {
          const char c = (*line)[digits];
          int v;
          if (c >= '0' && c <= '9') {
            v = c - '0';
          } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
          } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
          } else {
            break;
          }
          if (digits >= 15) return fail("invalid chunk size");
          size = size * 16 + static_cast<uint64_t>(v);
        }
        if (digits == 0) return fail("invalid chunk size");
        // Only extensions may follow the size, after optional whitespace.
        const std::string_view rest = trim_ws(line->substr(digits));
        if (!rest.empty() && rest.front() != ';') return fail("invalid chunk size");
        left_ = size;
        state_ = size == 0 ? State::Trailers : State::ChunkData;
        continue;
      }
      case State::ChunkData: {
        if (in.empty()) return Step::More;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, in.size()));
        data = in.substr(0, n);
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) state_ = State::ChunkEnd;
        return Step::Data;
      }
      case State::ChunkEnd: {
        auto line = take_line(in);
        if (!line) return state_ == State::Error ? Step::Error : Step::More;
        if (!line->empty()) return fail("invalid chunk framing");
        state_ = State::ChunkSize;
        continue;
      }
      case State::Trailers: {
        auto line = take_line(in);
        if (!line) return state_ == State::Error ? Step::Error : Step::More;
        if (line->empty()) {
          state_ = State::Done;
          return Step::Done;
        }
        continue;  // trailer fields are dropped
      }
      case State::Done:
        return Step::Done;
      case State::Error:
        return Step::Error;
    }
  }
}

ResponseParser::Step ResponseParser::eof() {
  switch (state_) {
    case State::UntilClose:
    case State::Done:
      state_ = State::Done;
      return Step::Done;
    case State::Error:
      return Step::Error;
    case State::Head:
      return fail(started_ ? "the upstream closed the connection inside a response head"
                           : "the upstream closed the connection before answering");
    default:
      return fail("the upstream closed the connection before the end of the body");
  }
}

}  // namespace qv::pep
