/*
 * Turns environment variables into a resolved logging configuration and installs the process's
 * single log dispatcher from it. resolve_log_config reads the variables through an injected lookup
 * and normalises each token with ICU trimming and lower-casing. It records every fallback as a
 * warning string rather than logging it, because no dispatcher exists yet at that point.
 * init_observability then parses the filter, picks the text or ECS formatter and installs the
 * subscriber. Only after that does it log the collected warnings and a start-up line through the
 * new subscriber.
 */
#include "observability/observability.h"

#include <unicode/ustring.h>

#include <cstdlib>
#include <memory>
#include <variant>

#include "base/log.h"
#include "base/log_filter.h"
#include "base/log_fmt.h"
#include "base/text.h"
#include "observability/ecs.h"

namespace qv::observability {
namespace {

constexpr std::string_view kTarget = "qv_observability";

// Converts with ICU, putting the replacement character U+FFFD in place of ill-formed sequences.
// Any ICU failure yields an empty string, which normalise then treats like blank input.
std::u16string to_utf16(std::string_view s) {
  std::u16string out(s.size(), u'\0');  // UTF-16 never needs more units than UTF-8 bytes
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

// Each UTF-16 unit turns into at most three UTF-8 bytes, and a surrogate pair gives four bytes for
// two units, so three bytes per unit is always enough. A failure returns an empty string.
std::string to_utf8(const std::u16string& s) {
  std::string out(s.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, s.data(),
                     static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

std::string_view fmt_stdout_format(StdoutFormat format) {
  switch (format) {
    case StdoutFormat::EcsJson:
      return "EcsJson";
    case StdoutFormat::Text:
      return "Text";
    case StdoutFormat::Off:
      return "Off";
  }
  // Reached only for values outside the three named enumerators.
  return "EcsJson";
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string normalise(std::string_view s) {
  std::u16string text = to_utf16(s);
  size_t begin = 0;
  size_t end = text.size();
  // White_Space characters all lie in the BMP, so one code unit each.
  while (begin < end && text::is_white_space(text[begin])) ++begin;
  while (end > begin && text::is_white_space(text[end - 1])) --end;
  if (begin == end) return {};
  const std::u16string trimmed = text.substr(begin, end - begin);

  // Lower-casing can lengthen a text, so the buffer starts with a few units of slack. If ICU still
  // reports an overflow, it also returns the length it needs; the buffer is resized to that and
  // the second attempt fits.
  std::u16string lower(trimmed.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t len =
        u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), trimmed.data(),
                     static_cast<int32_t>(trimmed.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<size_t>(len), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return {};
    lower.resize(static_cast<size_t>(len));
    return to_utf8(lower);
  }
  // Reached only if the resized buffer overflows again.
  return {};
}

ResolvedLogConfig resolve_log_config(const EnvLookup& env) {
  // 1. The environment, read in this order.
  const std::string sinks_text = env("QV_LOG_SINKS").value_or("");
  const std::optional<std::string> format_text = env("QV_LOG_FORMAT");
  std::optional<std::string> endpoint = env("OTEL_EXPORTER_OTLP_ENDPOINT");
  // A blank endpoint counts as unset, so it can neither enable OTLP nor pass the endpoint check in
  // step 3.
  if (endpoint && text::is_blank(*endpoint)) endpoint.reset();
  std::optional<std::string> filter_text = env("QV_LOG");
  // LOG_LEVEL is read only when QV_LOG is unset. A QV_LOG that is set but blank gives "info" below
  // without looking at LOG_LEVEL.
  if (!filter_text) filter_text = env("LOG_LEVEL");
  const std::optional<std::string> traces_text = env("QV_TRACES");

  ResolvedLogConfig out;
  out.filter_directives =
      filter_text && !text::is_blank(*filter_text) ? *filter_text : std::string("info");

  // 2. Sink tokens only ever turn flags on.
  bool want_stdout = false;
  bool want_otlp = false;
  bool any_token = false;
  size_t pos = 0;
  // Using <= lets an empty text or a trailing comma yield one last empty token, which is skipped.
  // For example, " Ecs,,OTEL, " gives "ecs", "", "otel", "" and sets both flags; the loop ends
  // once pos reaches size + 1.
  while (pos <= sinks_text.size()) {
    size_t comma = sinks_text.find(',', pos);
    if (comma == std::string::npos) comma = sinks_text.size();
    const std::string token = normalise(std::string_view(sinks_text).substr(pos, comma - pos));
    pos = comma + 1;
    if (token.empty()) continue;
    any_token = true;
    if (token == "stdout" || token == "ecs" || token == "json") {
      want_stdout = true;
    } else if (token == "otel" || token == "otlp") {
      want_otlp = true;
    } else if (token == "all" || token == "both") {
      want_stdout = want_otlp = true;
    } else if (token != "off" && token != "none") {
      out.warnings.push_back("QV_LOG_SINKS: ignoring unknown sink '" + token +
                             "' (valid: ecs, otel, both)");
    }
  }
  // An unset, empty or all-blank QV_LOG_SINKS means stdout.
  if (!any_token) want_stdout = true;

  // 3. Settle the sinks.
  if (want_otlp && !endpoint) {
    out.warnings.emplace_back(
        "QV_LOG_SINKS requested 'otel' but OTEL_EXPORTER_OTLP_ENDPOINT is unset; OTLP sink "
        "disabled");
    want_otlp = false;
    want_stdout = true;
  } else if (!want_stdout && !want_otlp) {
    out.warnings.emplace_back("no log sink resolved; forcing stdout to avoid losing logs");
    want_stdout = true;
  }

  // 4. The standard-output format.
  if (!want_stdout) {
    out.stdout = StdoutFormat::Off;
  } else if (!format_text) {
    out.stdout = StdoutFormat::EcsJson;
  } else {
    const std::string f = normalise(*format_text);
    // A blank QV_LOG_FORMAT counts as the default.
    if (f.empty() || f == "json" || f == "ecs") {
      out.stdout = StdoutFormat::EcsJson;
    } else if (f == "text" || f == "human" || f == "pretty") {
      out.stdout = StdoutFormat::Text;
    } else {
      out.stdout = StdoutFormat::EcsJson;
      out.warnings.push_back("QV_LOG_FORMAT: unknown value '" + f + "', using json");
    }
  }

  // 5. Traces are wanted unless switched off explicitly.
  bool traces = true;
  if (traces_text) {
    const std::string t = normalise(*traces_text);
    // Any other value, an empty one included, leaves traces on.
    traces = !(t == "0" || t == "off" || t == "none" || t == "false");
  }

  // 6./7. OTLP wishes need an endpoint.
  if (endpoint) {
    // otlp_traces follows QV_TRACES alone, so any endpoint with traces left on sets it, even when
    // the sinks asked only for stdout.
    out.otlp_logs = want_otlp;
    out.otlp_traces = traces;
    if (out.otlp_logs || out.otlp_traces) out.otlp_endpoint = std::move(endpoint);
  }

  // 8. This build exports nothing over OTLP.
  if (out.otlp_logs || out.otlp_traces) {
    out.warnings.emplace_back(
        "OTLP logs/traces requested but this build has no OTLP sink (compiled without the "
        "`otlp` feature); using the ECS stdout sink");
    out.otlp_logs = out.otlp_traces = false;
    out.otlp_endpoint.reset();
    // Step 3 forces stdout whenever OTLP has no endpoint. With an endpoint, a stdout of Off
    // implies otlp_logs is set, so this line ensures the returned format is never Off.
    if (out.stdout == StdoutFormat::Off) out.stdout = StdoutFormat::EcsJson;
  }
  return out;
}

qv::Expected<void, ObservabilityError> init_observability(ObservabilityConfig config) {
  ResolvedLogConfig resolved = resolve_log_config(process_env);

  // A bad directive must not leave the process without any log (the audit records of the log
  // sink would be lost silently): the default filter is installed instead, the parser's
  // message is logged, and the caller still learns of the bad directive.
  std::optional<std::string> filter_error;
  auto parsed = log::LevelFilter::parse(resolved.filter_directives);
  // On a parse failure the literal "info" is parsed instead; the value() call below relies on that
  // parse succeeding.
  if (!parsed) {
    filter_error = std::move(parsed.error().message);
    parsed = log::LevelFilter::parse("info");
  }
  log::LevelFilter filter = std::move(parsed).value();

  std::unique_ptr<log::EventFormatter> formatter;
  if (resolved.stdout == StdoutFormat::Text) {
    formatter = std::make_unique<log::TextFormatter>(log::colour_from_env());
  } else {
    // The service strings are copied into the formatter, which turns them into the prebuilt
    // service and host members once.
    formatter = std::make_unique<EcsEventFormatter>(
        EcsJsonFormatter{config.service_name, config.service_version, config.environment,
                         config.host_name, config.host_ip});
  }
  const bool installed = log::set_global_default(
      std::make_unique<log::FmtSubscriber>(std::move(filter), std::move(formatter)));
  if (!installed) {
    // The first installation stays; this call's warnings are not logged.
    if (filter_error)
      return qv::unexpected(
          ObservabilityError{ObservabilityError::Kind::InvalidFilter, std::move(*filter_error)});
    return qv::unexpected(ObservabilityError{ObservabilityError::Kind::AlreadyInitialized, {}});
  }
  // No bridge from a plain log facade is installed: this program has none, every component
  // logs through this dispatcher directly.

  using log::DebugText;
  using log::Level;
  // Warnings are logged only now, through the subscriber just installed and its filter, so a
  // filter stricter than warn hides them.
  for (const std::string& warning : resolved.warnings) {
    QV_LOG(Level::Warn, kTarget, {"message", DebugText{warning}}, {"event_category", "config"});
  }
  if (filter_error) {
    QV_LOG(Level::Warn, kTarget, {"message", DebugText{*filter_error}},
           {"event_category", "config"});
  }
  QV_LOG(Level::Info, kTarget, {"message", DebugText{"observability initialized"}},
         {"event_category", "lifecycle"}, {"service", config.service_name},
         {"version", config.service_version},
         {"stdout", DebugText{fmt_stdout_format(resolved.stdout)}},
         {"otlp_logs", resolved.otlp_logs}, {"otlp_traces", resolved.otlp_traces});

  if (filter_error) {
    return qv::unexpected(
          ObservabilityError{ObservabilityError::Kind::InvalidFilter, std::move(*filter_error)});
  }
  return {};
}

}  // namespace qv::observability
