#pragma once
// The formatted-output layer to standard output and the facility's human-readable formatter.
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/log_filter.h"
#include "base/time.h"

namespace qv::log {

// Turns one event into one line.
class EventFormatter {
 public:
  virtual ~EventFormatter() = default;
  // Appends the line, with its line feed, to `out`; false drops the event (`out` is then left
  // as it was).
  virtual bool format(const Event& ev, std::string& out) const = 0;
  // Whether debug texts given as pieces are written from their pieces.
  virtual bool takes_pieced_text() const { return false; }
};

// Whether colour codes are wanted: unless NO_COLOR is set to a non-empty valid UTF-8 value.
bool colour_from_env();

// The human-readable line: time stamp, level, target, message, then the other fields as
// name=value. Control characters in texts are escaped so that an event stays one line.
class TextFormatter : public EventFormatter {
 public:
  explicit TextFormatter(bool colour) : colour_(colour) {}
  bool format(const Event& ev, std::string& out) const override;
  // The same with a given clock reading.
  void format_at(const Event& ev, UtcTime now, std::string& out) const;

 private:
  bool colour_;
};

// Writes all of `data` to `fd` with as few write(2) calls as the kernel allows (short writes
// continued, EINTR retried, SIGPIPE kept from the process); false when the write failed.
bool write_all(int fd, std::string_view data);

// Blocks SIGPIPE on the calling thread for the rest of its life. For threads this system starts
// and owns (server loops, engine workers): their log lines then skip the two signal-mask calls
// each write would otherwise make. A SIGPIPE such a write raises stays pending, blocked.
void hold_pipe_signal_on_this_thread();

// The one dispatcher of the process: the level filter, then one formatted line per admitted
// event, written to standard output in one write under a process-wide lock. Failures to format
// or to write lose that one line and are not reported.
class FmtSubscriber : public Subscriber {
 public:
  FmtSubscriber(LevelFilter filter, std::unique_ptr<EventFormatter> formatter, int fd = 1)
      : filter_(std::move(filter)), formatter_(std::move(formatter)), fd_(fd) {}

  bool enabled(Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }
  void event(const Event& ev) override;
  int max_level() const override { return filter_.max_level(); }
  bool takes_pieced_text() const override { return formatter_->takes_pieced_text(); }

 private:
  LevelFilter filter_;
  std::unique_ptr<EventFormatter> formatter_;
  int fd_;
};

}  // namespace qv::log
