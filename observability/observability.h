#pragma once
// The process's logging set-up: reads the environment, installs the one dispatcher and writes
// its log to standard output as ECS JSON lines or human-readable text.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace qv::observability {

struct ObservabilityConfig {
  std::string service_name;
  std::string service_version;
  std::optional<std::string> environment;
  std::optional<std::string> host_name;
  std::optional<std::string> host_ip;
};

enum class StdoutFormat { EcsJson, Text, Off };

// "EcsJson", "Text", "Off".
std::string_view fmt_stdout_format(StdoutFormat format);

struct ResolvedLogConfig {
  std::string filter_directives;
  std::vector<std::string> warnings;
  std::optional<std::string> otlp_endpoint;
  bool otlp_logs = false;
  bool otlp_traces = false;
  StdoutFormat stdout = StdoutFormat::EcsJson;
};

struct ObservabilityError {
  enum class Kind { AlreadyInitialized, InvalidFilter };
  Kind kind;
  std::string message;  // the filter parser's message for InvalidFilter; empty otherwise
};

// Reads one environment variable: its value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, where a value that is not valid UTF-8 counts as unset.
std::optional<std::string> process_env(const char* name);

// Removes leading and trailing Unicode White_Space, then applies full Unicode lower-casing.
std::string normalise(std::string_view s);

// Resolves the logging settings from the environment (steps up to the OTLP fallback; the
// filter directives are not parsed here).
ResolvedLogConfig resolve_log_config(const EnvLookup& env);

// Installs the process's dispatcher once.
qv::Expected<void, ObservabilityError> init_observability(ObservabilityConfig config);

}  // namespace qv::observability
