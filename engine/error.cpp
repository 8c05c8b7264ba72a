/*
 * Turns an ApdpError into display text. The error's kind indexes a table built from the shared
 * variant row list, which gives the variant's name and its message template. message() then fills
 * that template according to which payload alternative the error holds: counts are printed in
 * decimal, JSON errors get their position appended, and text payloads are inserted as they are.
 */
#include "engine/error.h"

#include <array>
#include <type_traits>

namespace qv::engine {

namespace {

struct VariantInfo {
  std::string_view name;
  std::string_view text;
};

// Row i holds the name and template of the kind whose value is i, because the enum and this table
// expand the same rows in the same order.
constexpr std::array<VariantInfo, kApdpErrorVariantCount> kVariants = {{
#define QV_APDP_INFO(name, shape, text) {#name, text},
    QV_APDP_ERROR_VARIANTS(QV_APDP_INFO)
#undef QV_APDP_INFO
}};

// Fills the template's placeholders from left to right with `args`.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 32);
  auto arg = args.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    // A "{}" with no argument left stays literal, and extra arguments are dropped. Inserted text
    // is never rescanned, so a "{}" inside a payload is kept as it is.
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

std::string json_error_text(const JsonErrorInfo& e) {
  if (e.line == 0) return e.message;
  return e.message + " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
}

}  // namespace

std::string_view apdp_error_template(ApdpErrorKind kind) {
  return kVariants[static_cast<std::size_t>(kind)].text;
}

std::string_view ApdpError::variant_name() const {
  return kVariants[static_cast<std::size_t>(kind_)].name;
}

std::string ApdpError::message() const {
  const std::string_view tmpl = apdp_error_template(kind_);
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, NoPayload>) {
          return std::string(tmpl);
        } else if constexpr (std::is_same_v<P, std::string>) {
          return fill(tmpl, {p});
        } else if constexpr (std::is_same_v<P, TwoTexts>) {
          return fill(tmpl, {p.first, p.second});
        } else if constexpr (std::is_same_v<P, Counts64> || std::is_same_v<P, Counts32>) {
          const std::string a = std::to_string(p.first);
          const std::string b = std::to_string(p.second);
          return fill(tmpl, {a, b});
        } else {
          const std::string text = json_error_text(p);
          return fill(tmpl, {text});
        }
      },
      payload_);
}

}  // namespace qv::engine
