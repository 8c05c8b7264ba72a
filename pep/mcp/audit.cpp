#include "pep/mcp/audit.h"

#include "base/json_write.h"
#include "base/text.h"
#include "base/log.h"
#include "base/time.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv::pep {

namespace {
constexpr std::string_view kAuditTarget = "quorvane_audit";

// The fields of AuditSink::lock_free_.
constexpr uint64_t kLocked = 1;
constexpr uint64_t kWriter = 2;
constexpr uint64_t kWriterMask = 0xffff'fffe;
constexpr uint64_t kLanded = uint64_t{1} << 32;

// The directory an audit file goes in: the path without its last component. Repeated and
// trailing separators and "." components (but a leading one) are no components, so
// "logs/x/" names the file x in logs, not something inside logs/x. Nothing for an empty path
// or a root; a bare name has the empty parent.
std::optional<std::string> parent_of(std::string_view path) {
  if (path.empty()) return std::nullopt;
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && (part != "." || (at == 0 && !rooted))) parts.push_back(part);
    at = end + 1;
  }
  if (parts.empty()) return std::nullopt;  // a root
  parts.pop_back();
  std::string parent = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) parent += '/';
    parent.append(parts[i]);
  }
  return parent;
}

// What is read back of the file around torn records at a time; a line longer than that is not
// looked into.
constexpr uint64_t kMostReadBack = uint64_t{4} << 20;

bool is_record(std::string_view text) {
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  return !ec && v.is_object();
}

// The record on `line` behind torn records' first parts: the first parts of `tears` not
// `used` are taken off its front, in any order, until what is left is a whole record. Of first
// parts alike only one is tried at each place, so that many torn at once cost no more than one.
template <class Tears>
std::optional<std::string_view> glued_record(std::string_view line, const Tears& tears,
                                             std::vector<char>& used) {
  std::vector<std::string_view> tried;
  for (size_t i = 0; i < tears.size(); ++i) {
    const std::string_view first = tears[i]->line.substr(0, tears[i]->tear.sent);
    if (used[i] != 0 || !line.starts_with(first)) continue;
    if (std::find(tried.begin(), tried.end(), first) != tried.end()) continue;
    tried.push_back(first);
    const std::string_view behind = line.substr(first.size());
    if (is_record(behind)) return behind;
    used[i] = 1;
    auto r = glued_record(behind, tears, used);
    used[i] = 0;
    if (r) return r;
  }
  return std::nullopt;
}

}  // namespace

std::string_view fmt_audit_decision(std::optional<Decision> decision) {
  if (!decision) return "error";
  return permits(*decision) ? "permit" : "deny";
}

std::shared_ptr<AuditSink> AuditSink::log_sink() {
  return std::shared_ptr<AuditSink>(new AuditSink(Kind::Log));
}

Expected<std::shared_ptr<AuditSink>, std::string> AuditSink::open_file(const std::string& path,
                                                                       WriteFn write) {
  if (path.find('\0') != std::string::npos) {
    return unexpected(std::string("file name contained an unexpected NUL byte"));
  }
  // The file's missing parent directories are created first.
  const std::optional<std::string> parent = parent_of(path);
  if (parent && !parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return unexpected(text::os_error_text(ec.value()));
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return unexpected(text::os_error_text(errno));
  auto sink = std::shared_ptr<AuditSink>(new AuditSink(Kind::File, fd));
  sink->write_fn_ = std::move(write);
  // Only a regular file takes each write whole; anything else (a pipe may split a large write
  // and let another writer's bytes in between) takes every record under the lock.
  // A record torn by a short write of the lock-free path is settled by reading back what
  // landed around it: a regular file that cannot be read back takes every record under the
  // lock too.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat rst {};
    if (rfd >= 0 && ::fstat(rfd, &rst) == 0 && rst.st_dev == st.st_dev &&
        rst.st_ino == st.st_ino) {
      sink->read_fd_ = rfd;
    } else if (rfd >= 0) {
      ::close(rfd);
    }
  }
  if (sink->read_fd_ < 0) {
    sink->lock_free_.store(kLocked, std::memory_order_relaxed);
    sink->drained_ = true;
  } else if (st.st_size > 0) {
    // A file left ending part-way through a line (a record cut short by an earlier process)
    // would glue this process's first record to it, where a line reader cannot find it.
    char last = '\n';
    if (::pread(sink->read_fd_, &last, 1, st.st_size - 1) != 1 || last != '\n') {
      if (sink->write_all("\n") != 1) {
        // Not ended: the next record, under the lock, tries again.
        sink->mid_line_ = true;
        sink->lock_free_.store(kLocked, std::memory_order_relaxed);
        sink->drained_ = true;
      }
    }
  }
  return sink;
}

AuditSink::~AuditSink() {
  if (fd_ >= 0) ::close(fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

ssize_t AuditSink::put(const char* data, size_t size) const {
  return write_fn_ ? write_fn_(fd_, data, size) : ::write(fd_, data, size);
}

// Writes all of `data` unless the file refuses; returns how much went out.
size_t AuditSink::write_all(std::string_view data) const {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = put(data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

bool AuditSink::write_line_locked(std::string_view line) {
  // A record after a torn one starts on a fresh line. The line is built before the lock is
  // taken, so that the lock covers the writes alone.
  if (mid_line_) {
    if (write_all("\n") != 1) return false;
    mid_line_ = false;
  }
  const size_t done = write_all(line);
  if (done == line.size()) return true;
  if (done > 0) mid_line_ = true;  // else the file still ends where it did
  return false;
}

void AuditSink::write(std::string_view record_json) {
  std::string line;
  line.reserve(record_json.size() + 1);
  line.append(record_json).push_back('\n');
  write_line(std::move(line));
}

// Decides every torn record of the lock-free writes at once, when none of them is under way
// any more. A record's rest may follow only where the file still ends with its first part;
// elsewhere the record stays torn (it goes to the log) and its first part's line is ended. A
// whole record that landed right after a first part shares that part's line, where a reader
// that reads line by line cannot find it: it is written again on a line of its own.
void AuditSink::settle_tears_locked() {
  std::vector<Pending*> tears;
  tears.swap(pending_);
  // Nothing but one record's first part landed since its write began: the file ends with it.
  const auto landed_now = static_cast<uint32_t>(lock_free_.load(std::memory_order_acquire) >> 32);
  if (tears.size() == 1 &&
      static_cast<uint32_t>(landed_now - tears[0]->tear.landed_before) == 1) {
    const std::string_view rest = tears[0]->line.substr(tears[0]->tear.sent);
    tears[0]->finished = write_all(rest) == rest.size();
    mid_line_ = !tears[0]->finished;
    return;
  }
  if (!settle_from_file_locked(tears)) mid_line_ = true;  // unknown: the next line starts afresh
}

// Reads back what landed since the earliest torn write began; false when it cannot.
bool AuditSink::settle_from_file_locked(const std::vector<Pending*>& tears) {
  uint64_t earliest = landed_bytes_.load(std::memory_order_seq_cst);
  for (const Pending* t : tears) earliest = std::min(earliest, t->tear.bytes_before);
  // Every write that landed after a first part counted its bytes after that part's write
  // began: the first parts all lie within the last `since` bytes.
  const uint64_t since = landed_bytes_.load(std::memory_order_seq_cst) - earliest;
  struct stat st {};
  if (read_fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t start = size > since ? size - since : 0;
  // From the byte before, to tell whether the first line read back is whole.
  uint64_t from = start > 0 ? start - 1 : 0;
  if (from >= size) return false;
  // Read in pieces, keeping only the line not yet ended between them: however much landed
  // meanwhile, a record glued behind a first part is found.
  bool first_line = start > 0;  // a line begun before `start` holds no first part
  std::string text;             // the line not yet ended, then the next piece
  std::vector<std::string> again;
  while (from < size) {
    if (text.size() > kMostReadBack) return false;
    const size_t kept = text.size();
    text.resize(kept + static_cast<size_t>(std::min(kMostReadBack, size - from)));
    for (size_t got = kept; got < text.size();) {
      const ssize_t n =
          ::pread(read_fd_, text.data() + got, text.size() - got, static_cast<off_t>(from));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
      from += static_cast<uint64_t>(n);
    }
    size_t at = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', at)) {
      const std::string_view line(text.data() + at, nl - at);
      if (!first_line && !is_record(line)) {
        std::vector<char> used(tears.size(), 0);
        if (auto glued = glued_record(line, tears, used)) again.emplace_back(*glued);
      }
      first_line = false;
      at = nl + 1;
    }
    text.erase(0, at);
  }
  const std::string_view trailing = first_line ? std::string_view() : std::string_view(text);
  mid_line_ = !text.empty();
  if (mid_line_) {
    // First parts alone end the file: when that is one record's first part on a line of its
    // own, its rest completes it.
    for (Pending* t : tears) {
      if (!trailing.empty() && trailing == t->line.substr(0, t->tear.sent)) {
        const std::string_view rest = t->line.substr(t->tear.sent);
        t->finished = write_all(rest) == rest.size();
        mid_line_ = !t->finished;
        break;
      }
    }
  }
  for (std::string& line : again) {
    line.push_back('\n');
    if (!write_line_locked(line)) {
      QV_LOG(log::Level::Error, kAuditTarget, {"event_category", "authorization"},
             {"audit", std::string_view(line).substr(0, line.size() - 1)});
    }
  }
  return true;
}

void AuditSink::leave_lock_free(uint64_t landed) {
  const uint64_t was = lock_free_.fetch_add(landed - kWriter, std::memory_order_acq_rel);
  if ((was & kLocked) != 0) {
    // A writer under the lock may be waiting for the lock-free writes to end; taking the lock
    // first keeps this wake-up from falling between its check and its wait.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
  }
}

void AuditSink::write_line(std::string line) {
  const std::string_view record_json(line.data(), line.empty() ? 0 : line.size() - 1);
  if (kind_ == Kind::Log) {
    QV_LOG(log::Level::Info, kAuditTarget, {"event_category", "authorization"},
           {"audit", record_json});
    return;
  }
  std::optional<Pending> tear;
  if ((lock_free_.load(std::memory_order_relaxed) & kLocked) == 0) {
    // A regular file opened for appending takes each write whole, after the one before it,
    // under the kernel's own lock on the file, so a record that goes out in one write needs no
    // lock of ours: writers do not queue behind one that was preempted while holding it. They
    // are counted instead, so that a record torn by a short write is finished only once no
    // write of theirs can come between its two parts.
    const uint64_t before = lock_free_.fetch_add(kWriter, std::memory_order_acq_rel);
    if ((before & kLocked) != 0) {
      leave_lock_free(0);
    } else {
      const uint64_t bytes_before = landed_bytes_.load(std::memory_order_seq_cst);
      const ssize_t n = put(line.data(), line.size());
      if (n > 0) landed_bytes_.fetch_add(static_cast<uint64_t>(n), std::memory_order_seq_cst);
      if (n == static_cast<ssize_t>(line.size())) {
        leave_lock_free(kLanded);
        return;
      }
      // Fallen short or failed: this record is finished, and every later one written, under
      // the lock. The tear is made known before this write stops being under way, so that it
      // is settled before any record goes in under the lock.
      if (n > 0) {
        tear = Pending{line, Tear{static_cast<size_t>(n), static_cast<uint32_t>(before >> 32),
                                  bytes_before},
                       false};
        std::lock_guard lock(mutex_);
        pending_.push_back(&*tear);
      }
      lock_free_.fetch_or(kLocked, std::memory_order_acq_rel);
      leave_lock_free(n > 0 ? kLanded : 0);
    }
  }
  bool written = false;
  {
    std::unique_lock lock(mutex_);
    if (!drained_) {
      // Every lock-free write ends before anything is written under the lock; none begins
      // after kLocked is set.
      changed_.wait(
          lock, [&] { return (lock_free_.load(std::memory_order_acquire) & kWriterMask) == 0; });
      drained_ = true;
    }
    // Torn records are settled before any other record goes in.
    if (!broken_) {
      try {
        if (!pending_.empty()) settle_tears_locked();
        written = tear ? tear->finished : write_line_locked(line);
      } catch (...) {
        broken_ = true;
      }
    }
    if (broken_) pending_.clear();  // left torn, each in the log
  }
  if (!written) {
    // A record the file did not take is kept in the log rather than lost silently.
    QV_LOG(log::Level::Error, kAuditTarget, {"event_category", "authorization"},
           {"audit", record_json});
  }
}

std::string audit_record_json(std::string_view timestamp, const JsonRpcRequest& request,
                              const IdentityHeaders& identity,
                              const std::optional<std::string>& tool,
                              std::optional<Decision> decision, std::string_view reason,
                              std::string_view upstream_server, unsigned __int128 latency_us) {
  const boost::json::object* meta = nullptr;
  if (const auto* params = request.params.if_object()) {
    if (const auto* m = params->if_contains("_meta")) meta = m->if_object();
  }
  auto meta_string = [&](std::string_view key) -> const boost::json::string* {
    if (meta == nullptr) return nullptr;
    const auto* v = meta->if_contains(key);
    return v != nullptr ? v->if_string() : nullptr;
  };
  std::string out;
  out.reserve(256 + reason.size());
  bool first = true;
  auto member = [&](std::string_view key, std::string_view value) {
    out.append(first ? "\"" : ",\"");
    first = false;
    out.append(key);
    out.append("\":");
    json::write_string(out, value);
  };
  out.push_back('{');
  member("timestamp", timestamp);
  if (request.id) member("json_rpc_request_id", request_id_text(*request.id));
  if (identity.execution_id) member("quorvane_execution_id", *identity.execution_id);
  if (identity.parent_execution_id) {
    member("quorvane_parent_execution_id", *identity.parent_execution_id);
  }
  member("principal", resolve_principal(identity));
  if (identity.agent_id) member("agent_id", *identity.agent_id);
  if (identity.task_id) member("task_id", *identity.task_id);
  if (const auto* pv = meta_string("io.modelcontextprotocol/protocolVersion")) {
    member("protocol_version", std::string_view(pv->data(), pv->size()));
  }
  member("mcp_method", request.method);
  if (tool) member("tool", *tool);
  member("upstream", upstream_server);
  member("decision", fmt_audit_decision(decision));
  member("reason", reason);
  out.append(",\"authorization_latency_us\":");
  out.append(text::decimal_text(latency_us));
  if (const auto* tp = meta_string("traceparent")) {
    member("traceparent", std::string_view(tp->data(), tp->size()));
  }
  out.push_back('}');
  return out;
}

void record_audit(AuditSink& sink, std::string_view upstream_server, const JsonRpcRequest& request,
                  const IdentityHeaders& identity, const std::optional<std::string>& tool,
                  std::optional<Decision> decision, std::string_view reason,
                  std::chrono::steady_clock::time_point started) {
  const std::string timestamp = rfc3339(UtcTime::now(), UtcSuffix::PlusZero);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  const unsigned __int128 latency_us = micros > 0 ? static_cast<unsigned __int128>(micros) : 0;
  std::string line = audit_record_json(timestamp, request, identity, tool, decision, reason,
                                       upstream_server, latency_us);
  line.push_back('\n');
  sink.write_line(std::move(line));
}

}  // namespace qv::pep
