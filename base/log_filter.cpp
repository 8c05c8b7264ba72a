/*
 * Turns comma-separated directive text into a list of target and level pairs, then decides for
 * each event whether it passes. parse trims and splits the text, turns each level name into its
 * index, merges repeated targets, and sorts the list longest target first. enabled then takes the
 * first directive whose target matches, which is the longest one. max_level_ keeps the lowest
 * level index over all directives.
 */
#include "base/log_filter.h"

#include <algorithm>
#include <array>
#include <optional>

namespace qv::log {
namespace {

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Only a is lowered to ASCII lower case, so b must already be in lower case, as every name in
// kNames is.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// The result is the name's position in kNames, so "WARN" gives 3 and "off" gives 5.
std::optional<int> parse_level(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (iequals(s, kNames[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

// A match must end at a "::" boundary: "net" matches "net" and "net::tcp" but not "network".
bool target_matches(std::string_view target, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

Expected<LevelFilter, LevelFilter::ParseError> LevelFilter::parse(std::string_view text) {
  LevelFilter filter;
  size_t pos = 0;
  // Using <= keeps the piece after a trailing comma, and empty text gives one empty piece. Setting
  // pos to comma + 1 past the end stops the loop.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim_ascii(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (piece.empty()) continue;

    std::string_view target;
    std::string_view level_text = piece;
    if (const size_t eq = piece.find('='); eq != std::string_view::npos) {
      target = trim_ascii(piece.substr(0, eq));
      level_text = trim_ascii(piece.substr(eq + 1));
      if (target.empty()) {
        return unexpected(ParseError{"invalid filter directive '" + std::string(piece) +
                                     "': the target before '=' is empty"});
      }
    }
    const std::optional<int> level = parse_level(level_text);
    if (!level) {
      return unexpected(ParseError{"invalid filter directive '" + std::string(piece) +
                                   "': unknown level '" + std::string(level_text) +
                                   "' (expected trace, debug, info, warn, error or off)"});
    }
    // A later directive for the same target replaces an earlier one.
    auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != filter.directives_.end()) {
      same->level = *level;
    } else {
      filter.directives_.push_back(Directive{std::string(target), *level});
    }
  }
  // Longest first lets enabled stop at its first match. The empty target sorts last because it
  // matches everything.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const Directive& d : filter.directives_)
    filter.max_level_ = std::min(filter.max_level_, d.level);
  return filter;
}

bool LevelFilter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (target_matches(target, d.target)) return static_cast<int>(level) >= d.level;
  }
  // No directive matched, including when the text was empty, so nothing is recorded.
  return false;
}

}  // namespace qv::log
