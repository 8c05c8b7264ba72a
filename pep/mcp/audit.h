#pragma once
// The decision audit: one compact JSON line per governed decision, to a file or to the log.
#include "base/decision.h"
#include "base/expected.h"
#include "pep/mcp/authz_request.h"
#include "pep/mcp/jsonrpc.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::pep {

// What a record says was decided is a decision (the engine's, or Deny for a refusal of the
// enforcement point's own checks), or none when the engine gave no decision (an engine error, a
// timeout, a failed task) or a permitted call could not be relayed. Its label: "permit" for
// Allow, "deny" for every other decision, "error" for none.
std::string_view fmt_audit_decision(std::optional<Decision> decision);

class AuditSink {
 public:
  enum class Kind { Log, File };
  // What puts bytes in the file: write(2), unless a test stands in for it to tear a record
  // where it chooses.
  using WriteFn = std::function<ssize_t(int fd, const char* data, size_t size)>;

  static std::shared_ptr<AuditSink> log_sink();
  // Opens `path` for appending (creating it and its missing parent directories); the error
  // text on failure is the system's, e.g. "Permission denied (os error 13)".
  static Expected<std::shared_ptr<AuditSink>, std::string> open_file(const std::string& path,
                                                                     WriteFn write = {});

  ~AuditSink();
  AuditSink(const AuditSink&) = delete;
  AuditSink& operator=(const AuditSink&) = delete;

  Kind kind() const { return kind_; }
  // Writes one record (its JSON text without the line feed).
  void write(std::string_view record_json);
  // The same for a record already followed by its line feed.
  void write_line(std::string line);

 private:
  // A record whose first part went out without the lock and whose rest is not written yet.
  struct Tear {
    size_t sent;             // bytes of the record in the file
    uint32_t landed_before;  // `kLanded` count when its write began
    uint64_t bytes_before;   // `landed_bytes_` when its write began
  };
  // A torn record of the lock-free writes, waiting under the lock for its rest to be decided.
  struct Pending {
    std::string_view line;
    Tear tear;
    bool finished = false;  // its rest went in right after its first part
  };
  explicit AuditSink(Kind kind, int fd = -1) : kind_(kind), fd_(fd) {}
  ssize_t put(const char* data, size_t size) const;
  size_t write_all(std::string_view data) const;
  bool write_line_locked(std::string_view line);
  void settle_tears_locked();
  bool settle_from_file_locked(const std::vector<Pending*>& tears);
  void leave_lock_free(uint64_t landed);

  Kind kind_;
  int fd_;
  int read_fd_ = -1;  // the same file, to read back what landed around torn records
  WriteFn write_fn_;
  // Writers without our lock (a regular file takes each write whole, after the one before):
  // bit 0 (kLocked) is set for good once a write falls short or fails, or from the start for a
  // file that may split writes or cannot be read back; bits 1..31 count the writes under way
  // (kWriter each); bits 32..63 count, wrapping, the writes that put bytes in the file (kLanded
  // each).
  std::atomic<uint64_t> lock_free_{0};
  // Bytes the lock-free writes put in the file, counted before each write stops being under way.
  std::atomic<uint64_t> landed_bytes_{0};
  std::mutex mutex_;
  std::condition_variable changed_;  // a lock-free write ended
  bool drained_ = false;             // kLocked is set and no lock-free write is under way any more
  bool broken_ = false;              // a writer failed abnormally while holding the lock
  bool mid_line_ = false;            // the file may end part-way through a line
  std::vector<Pending*> pending_;    // torn records of the lock-free writes, not yet settled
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
