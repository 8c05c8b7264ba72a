#include "pep/audit.h"

#include "base/json_write.h"
#include "base/text.h"
#include "base/log.h"
#include "base/time.h"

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

}  // namespace

std::string_view fmt_audit_decision(std::optional<Decision> decision) {
  if (!decision) return "error";
  return permits(*decision) ? "permit" : "deny";
}

std::shared_ptr<AuditSink> AuditSink::log_sink() {
  return std::shared_ptr<AuditSink>(new AuditSink(Kind::Log));
}

Expected<std::shared_ptr<AuditSink>, std::string> AuditSink::open_file(const std::string& path) {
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
  struct stat st {};
  sink->appends_whole_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  return sink;
}

AuditSink::~AuditSink() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Writes all of `data` unless the file refuses; returns how much went out.
size_t write_all(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

bool AuditSink::write_line_locked(std::string_view line) {
  // One write where the kernel allows: a record never interleaves with another (the lock), and
  // a record after a torn one starts on a fresh line. The line is built before the lock is
  // taken, so that the lock covers the write alone.
  if (mid_line_) {
    if (write_all(fd_, "\n") != 1) return false;
    mid_line_ = false;
  }
  const size_t done = write_all(fd_, line);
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

bool AuditSink::finish_line_locked(std::string_view rest) {
  // The file ends inside this record: the rest follows at once, and only a rest that does not
  // go out leaves the line torn.
  const bool whole = write_all(fd_, rest) == rest.size();
  mid_line_ = !whole;
  return whole;
}

void AuditSink::write_line(std::string line) {
  const std::string_view record_json(line.data(), line.empty() ? 0 : line.size() - 1);
  if (kind_ == Kind::Log) {
    QV_LOG(log::Level::Info, kAuditTarget, {"event_category", "authorization"},
           {"audit", record_json});
    return;
  }
  size_t sent = 0;  // of this record, already in the file
  if (appends_whole_ && settled_.load(std::memory_order_acquire)) {
    // A regular file opened for appending takes each write whole, after the one before it,
    // under the kernel's own lock on the file, so a record that goes out in one write needs no
    // lock of ours: writers do not queue behind one that was preempted while holding it.
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) return;
    // Fallen short: this record is finished, and every later one written, under the lock,
    // which starts a record after a torn one on a fresh line.
    settled_.store(false, std::memory_order_release);
    if (n > 0) sent = static_cast<size_t>(n);
  }
  bool written = false;
  {
    std::lock_guard lock(mutex_);
    if (!broken_) {
      try {
        written = sent > 0 ? finish_line_locked(std::string_view(line).substr(sent))
                           : write_line_locked(line);
      } catch (...) {
        broken_ = true;
      }
    }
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
