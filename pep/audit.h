#pragma once
// The decision audit: one compact JSON line per governed decision, to a file or to the log.
#include "base/decision.h"
#include "base/expected.h"
#include "pep/authz_request.h"
#include "pep/jsonrpc.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::pep {

// What a record says was decided is a decision (the engine's, or Deny for a refusal of the
// enforcement point's own checks), or none when the engine gave no decision (an engine error, a
// timeout, a failed task) or a permitted call could not be relayed. Its label: "permit" for
// Allow, "deny" for every other decision, "error" for none.
std::string_view fmt_audit_decision(std::optional<Decision> decision);

class AuditSink {
 public:
  enum class Kind { Log, File };

  static std::shared_ptr<AuditSink> log_sink();
  // Opens `path` for appending (creating it and its missing parent directories); the error
  // text on failure is the system's, e.g. "Permission denied (os error 13)".
  static Expected<std::shared_ptr<AuditSink>, std::string> open_file(const std::string& path);

  ~AuditSink();
  AuditSink(const AuditSink&) = delete;
  AuditSink& operator=(const AuditSink&) = delete;

  Kind kind() const { return kind_; }
  // Writes one record (its JSON text without the line feed).
  void write(std::string_view record_json);
  // The same for a record already followed by its line feed.
  void write_line(std::string line);

 private:
  explicit AuditSink(Kind kind, int fd = -1) : kind_(kind), fd_(fd) {}
  bool write_line_locked(std::string_view line);
  bool finish_line_locked(std::string_view rest);

  Kind kind_;
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;    // a writer failed abnormally while holding the lock
  bool mid_line_ = false;  // the last write stopped part-way through a line
  bool appends_whole_ = false;       // a regular file: the kernel appends each write whole
  std::atomic<bool> settled_{true};  // no write has fallen short yet
};

// The record's JSON text (keys in their fixed order); `latency_us` is measured by the caller.
std::string audit_record_json(std::string_view timestamp, const JsonRpcRequest& request,
                              const IdentityHeaders& identity,
                              const std::optional<std::string>& tool,
                              std::optional<Decision> decision, std::string_view reason,
                              std::string_view upstream_server, unsigned __int128 latency_us);

// Builds and writes the record of one governed decision.
void record_audit(AuditSink& sink, std::string_view upstream_server, const JsonRpcRequest& request,
                  const IdentityHeaders& identity, const std::optional<std::string>& tool,
                  std::optional<Decision> decision, std::string_view reason,
                  std::chrono::steady_clock::time_point started);

}  // namespace qv::pep
