#pragma once
// The level filter of the logging facility, built from directive text.
//
// Directives are separated by commas; empty pieces are skipped. Each is either a level
// ("info") that applies to every target, or "target=level". Levels are trace, debug, info,
// warn, error and off, in any letter case. For an event, the directive with the longest
// target that matches wins; a target matches when it equals the directive's target or starts
// with it followed by "::". A target that no directive matches is not recorded.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "base/log.h"

namespace qv::log {

class LevelFilter {
 public:
  struct ParseError {
    std::string message;
  };

  // Parses directive text; a bad directive gives its message.
  static Expected<LevelFilter, ParseError> parse(std::string_view text);

  // Whether an event of this level and target passes.
  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive admits (Trace = 0 ... Error = 4), kLevelOff when none.
  int max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    int level;           // the least severe level admitted; kLevelOff admits nothing
  };
  std::vector<Directive> directives_;  // longest target first
  int max_level_ = kLevelOff;
};

}  // namespace qv::log
