#include "base/log_fmt.h"

#include "base/text.h"

#include <errno.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace qv::log {
namespace {

// Serialises the lines of all threads on standard output.
std::mutex g_stdout_mutex;

// A text with control characters escaped, so that a line is never split.
void append_escaped(std::string& out, std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
    } else if (ch == '\n') {
      out.append("\\n");
    } else if (ch == '\r') {
      out.append("\\r");
    } else if (ch == '\t') {
      out.append("\\t");
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
    }
  }
}

// A text shown quoted: a double quote and a backslash get a backslash.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\\') {
      append_escaped(out, s.substr(run, i - run));
      out.push_back('\\');
      run = i;
    }
  }
  append_escaped(out, s.substr(run));
  out.push_back('"');
}

void append_value(std::string& out, const FieldValue& v) {
  struct Visitor {
    std::string& out;
    void operator()(double d) const { fmt::format_to(std::back_inserter(out), "{}", d); }
    void operator()(int64_t i) const { fmt::format_to(std::back_inserter(out), "{}", i); }
    void operator()(uint64_t u) const { fmt::format_to(std::back_inserter(out), "{}", u); }
    void operator()(__int128 i) const { text::append_decimal(out, i); }
    void operator()(unsigned __int128 u) const { text::append_decimal(out, u); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(std::string_view s) const { append_quoted(out, s); }
    void operator()(Bytes b) const {
      out.push_back('[');
      for (size_t i = 0; i < b.data.size(); ++i) {
        if (i != 0) out.push_back(' ');
        fmt::format_to(std::back_inserter(out), "{:02x}", b.data[i]);
      }
      out.push_back(']');
    }
    void operator()(ErrorText e) const { append_escaped(out, e.text); }
    void operator()(DebugText d) const {
      if (d.pieces.empty()) {
        append_escaped(out, d.text);
      } else {
        append_escaped(out, whole_text(d));
      }
    }
  };
  std::visit(Visitor{out}, v);
}

// The message's own text, unquoted.
void append_message(std::string& out, const FieldValue& v) {
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    append_escaped(out, *s);
  } else {
    append_value(out, v);
  }
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Error:
      return "\x1b[31m";
  }
  return "";
}

// Each thread formats into its own buffer, which keeps its capacity between events.
struct ThreadBuffer {
  std::string text;
  bool in_use = false;
};
thread_local ThreadBuffer t_buffer;
constexpr size_t kKeptBuffer = 64 * 1024;

}  // namespace

bool colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  return v == nullptr || *v == '\0' || !text::valid_utf8(v);
}

void TextFormatter::format_at(const Event& ev, UtcTime now, std::string& out) const {
  // 2026-01-02T03:04:05.123456Z  INFO target: message name=value ...
  if (colour_) out.append(kDim);
  format_rfc3339(out, UtcTime{now.seconds, 0}, UtcSuffix::Z);
  out.pop_back();
  fmt::format_to(std::back_inserter(out), ".{:06}Z", now.nanos / 1000);
  if (colour_) out.append(kReset);
  out.push_back(' ');
  if (colour_) out.append(level_colour(ev.level));
  fmt::format_to(std::back_inserter(out), "{:>5}", fmt_level(ev.level));
  if (colour_) out.append(kReset);
  out.push_back(' ');
  if (colour_) out.append(kDim);
  append_escaped(out, ev.target);
  out.push_back(':');
  if (colour_) out.append(kReset);
  for (const Field& f : ev.fields) {
    if (f.name == "message") {
      out.push_back(' ');
      append_message(out, f.value);
    }
  }
  for (const Field& f : ev.fields) {
    if (f.name == "message") continue;
    out.push_back(' ');
    if (colour_) out.append(kItalic);
    append_escaped(out, f.name);
    if (colour_) out.append(kReset);
    out.push_back('=');
    append_value(out, f.value);
  }
  out.push_back('\n');
}

bool TextFormatter::format(const Event& ev, std::string& out) const {
  const size_t mark = out.size();
  try {
    format_at(ev, UtcTime::now(), out);
    return true;
  } catch (...) {
    out.resize(mark);
    return false;
  }
}

namespace {

// Whether this thread blocked SIGPIPE for good through hold_pipe_signal_on_this_thread.
thread_local bool t_pipe_signal_held = false;

// Holds SIGPIPE back for this thread while it lives, so that a write to a closed pipe costs the
// line, not the process; a SIGPIPE that such a write raised is taken off again at the end.
class PipeSignalHold {
 public:
  PipeSignalHold() {
    if (t_pipe_signal_held) return;  // blocked already, and left pending as a blocked one is
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    masked_ = pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_) == 0;
  }
  PipeSignalHold(const PipeSignalHold&) = delete;
  PipeSignalHold& operator=(const PipeSignalHold&) = delete;
  ~PipeSignalHold() {
    if (!masked_) return;
    if (broken_pipe && !sigismember(&old_set_, SIGPIPE)) {
      // Only this thread's own SIGPIPE is pending here (the write raises it for the thread).
      sigset_t pending;
      if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
  }

  bool broken_pipe = false;

 private:
  sigset_t pipe_set_, old_set_;
  bool masked_ = false;
};

bool write_unmasked(int fd, std::string_view data, bool& broken_pipe) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

void hold_pipe_signal_on_this_thread() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  t_pipe_signal_held = pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr) == 0;
}

bool write_all(int fd, std::string_view data) {
  PipeSignalHold hold;
  return write_unmasked(fd, data, hold.broken_pipe);
}

void FmtSubscriber::event(const Event& ev) {
  // An event logged while this thread is formatting (from inside a formatter) gets a buffer
  // of its own instead of clobbering the one in use.
  ThreadBuffer& tb = t_buffer;
  std::string temporary;
  const bool reuse = !tb.in_use;
  std::string& buf = reuse ? tb.text : temporary;
  if (reuse) tb.in_use = true;
  if (formatter_->format(ev, buf) && !buf.empty()) {
    // The signal mask changes outside the lock: only the write itself is serialised.
    PipeSignalHold hold;
    std::lock_guard lock(g_stdout_mutex);
    write_unmasked(fd_, buf, hold.broken_pipe);  // a failed write loses this line only
  }
  buf.clear();
  if (reuse) {
    // The buffer keeps the room of ordinary lines; an outsized line's room is given back.
    if (buf.capacity() > kKeptBuffer) std::string().swap(buf);
    tb.in_use = false;
  }
}

}  // namespace qv::log
