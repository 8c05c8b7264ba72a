/*
 * Declares the engine's error value, built from one row list. The list is expanded three times:
 * into the ApdpErrorKind enum, into one named constructor per row inside ApdpError, and in
 * error.cpp into the table of names and templates. A row's shape column picks the constructor's
 * parameters and so the payload alternative stored. Each template's "{}" marks are filled later,
 * in order, by message(). Adding, removing or reordering a row therefore changes the kind numbers,
 * the constructors and the texts together.
 */
#pragma once
// The engine's one error type: 65 variants, each with a fixed English message.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qv::engine {

// Variants in their fixed order; the value is the variant's number.
#define QV_APDP_ERROR_VARIANTS(X)                                                               \
  X(InvalidRequest, Text, "Invalid request: {}")                                                \
  X(PolicyNotFound, Text, "Policy not found: {}")                                               \
  X(PolicySyntax, Text, "Policy syntax error: {}")                                              \
  X(InternalServer, Text, "Internal server error: {}")                                          \
  X(Server, Text, "Server error: {}")                                                           \
  X(JsonSerialization, Json, "JSON serialization error: {}")                                    \
  X(CedarEvaluation, Text, "Cedar policy evaluation error: {}")                                 \
  X(CedarEntityCreation, Text, "Cedar entity creation error: {}")                               \
  X(AiServiceUnavailable, Text, "AI service unavailable: {}")                                   \
  X(AiRequestFailed, Text, "AI request failed: {}")                                             \
  X(AiRateLimitExceeded, None, "AI rate limit exceeded")                                        \
  X(Unauthorized, Text, "Unauthorized: {}")                                                     \
  X(Forbidden, Text, "Forbidden: {}")                                                           \
  X(TokenExpired, None, "Token expired")                                                        \
  X(InvalidToken, Text, "Invalid token: {}")                                                    \
  X(JwksFetchFailed, Text, "JWKS fetch failed: {}")                                             \
  X(EntityNotFound, Text, "Entity not found: {}")                                               \
  X(EntityAlreadyExists, Text, "Entity already exists: {}")                                     \
  X(IntentValidationFailed, Text, "Intent validation failed: {}")                               \
  X(IntentExpired, None, "Intent expired")                                                      \
  X(IntentRequiresApproval, None, "Intent requires human approval")                             \
  X(IntentCategoryNotAllowed, Text, "Intent category not allowed: {}")                          \
  X(ActionNotAlignedWithIntent, Text, "Action does not align with intent: {}")                  \
  X(ResourceNotAlignedWithIntent, Text, "Resource does not align with intent: {}")              \
  X(MissingJustification, Text, "Missing justification for intent category: {}")                \
  X(DelegationChainInvalid, Text, "Delegation chain invalid: {}")                               \
  X(DelegationChainExpired, None, "Delegation chain expired")                                   \
  X(DelegationChainTooDeep, Count64, "Delegation chain too deep: depth {} exceeds maximum {}")  \
  X(DelegationScopeExceeded, Text, "Delegation scope exceeded: {}")                             \
  X(DelegationGrantNotFound, Text, "Delegation grant not found: {}")                            \
  X(DelegationGrantExpired, None, "Delegation grant expired")                                   \
  X(DelegationGrantAlreadyUsed, None, "Delegation grant already used")                          \
  X(OnlyUsersCanDelegate, None, "Only users can create delegations")                            \
  X(IdpProviderNotFound, Text, "IdP provider not found for issuer: {}")                         \
  X(Database, Text, "Database error: {}")                                                       \
  X(DatabaseConnectionFailed, Text, "Database connection failed: {}")                           \
  X(DatabaseMigrationFailed, Text, "Database migration failed: {}")                             \
  X(Conflict, Text, "Conflict: {}")                                                             \
  X(Configuration, Text, "Configuration error: {}")                                             \
  X(InvalidConfiguration, Text, "Invalid configuration: {}")                                    \
  X(ConfigurationRequiresRestart, None, "Configuration update requires restart")                \
  X(ManifestExpired, None, "Manifest expired")                                                  \
  X(ManifestNotFound, Text, "Manifest not found: {}")                                           \
  X(AgentTrustRevoked, Text, "Agent trust revoked: {}")                                         \
  X(AgentQuarantined, Text, "Agent quarantined: {}")                                            \
  X(AgentUnverified, Text, "Agent unverified: {}")                                              \
  X(CapabilityNotAllowed, Text, "Capability not allowed: {}")                                   \
  X(PreflightCheckFailed, Text, "Pre-flight check failed: {}")                                  \
  X(EscalationRequired, Text, "Escalation required: {}")                                        \
  X(SessionNotFound, Text, "Session not found: {}")                                             \
  X(SessionExpired, None, "Session expired")                                                    \
  X(SessionTerminated, Text, "Session terminated: {}")                                          \
  X(SessionBudgetExhausted, Count32, "Session budget exhausted: {} actions used of {} allowed") \
  X(SessionPlanDeviation, Text, "Session plan deviation: {}")                                   \
  X(SessionTokenInvalid, Text, "Session token invalid: {}")                                     \
  X(SpiffeValidationFailed, Text, "SPIFFE validation failed: {}")                               \
  X(SpiffeTrustDomainMismatch, TwoTexts, "SPIFFE trust domain mismatch: expected {}, got {}")   \
  X(SpiffeIdNotMapped, Text, "SPIFFE ID not mapped to agent: {}")                               \
  X(UngovernedAgenticRequest, TwoTexts, "Ungoverned agentic request: {} ({})")                  \
  X(IngestBatchTooLarge, Count64, "ingest batch too large: {} events (max {})")                 \
  X(EmptyIngestBatch, None, "empty ingest batch")                                               \
  X(LineageIdentityMismatch, None, "lineage event identity does not match the run credential")  \
  X(LineageSigningUnavailable, None,                                                            \
    "failed to sign lineage event (per-tenant provenance signing unavailable)")                 \
  X(EventClassNotPermitted, None,                                                               \
    "event class not permitted on the SDK emission path (/v1/events)")                          \
  X(TenantClaimMismatch, None, "tenant claim does not match the authenticated credential's tenant")

// Each enumerator's value is its row's position (InvalidRequest is 0, PolicyNotFound is 1, and so
// on), and error.cpp indexes its table with that value. Inserting a row anywhere but the end
// renumbers every later kind.
enum class ApdpErrorKind : uint8_t {
#define QV_APDP_ENUM(name, shape, text) name,
  QV_APDP_ERROR_VARIANTS(QV_APDP_ENUM)
#undef QV_APDP_ENUM
};

// Must equal the number of rows. The table in error.cpp is sized by it: fewer than the rows fails
// to compile there, and more leaves trailing entries with empty name and text.
inline constexpr std::size_t kApdpErrorVariantCount = 65;

// The payload of `JsonSerialization`: an error of the JSON reader or writer. Line 0 means the
// error has no position.
struct JsonErrorInfo {
  // The reader or writer's own description, printed first in the JSONSerialization message.
  std::string message;
  uint64_t line = 0;
  uint64_t column = 0;

  // Memberwise equality, needed so ApdpError's defaulted == can compare payloads that hold this
  // alternative.
  bool operator==(const JsonErrorInfo&) const = default;
};

// A kind paired with a payload. The only constructor is private, so outside code creates errors
// through the named constructors, which store the alternative that matches the row's shape. Copies
// keep both parts.
class ApdpError {
 public:
  // Payload of the None-shape rows, whose templates have no "{}". It is empty but comparable, so
  // variant equality works.
  struct NoPayload {
    bool operator==(const NoPayload&) const = default;
  };
  // first fills the first "{}" and second the next one. Example: SpiffeTrustDomainMismatch("a",
  // "b") gives "SPIFFE trust domain mismatch: expected a, got b".
  struct TwoTexts {
    std::string first;
    std::string second;
    bool operator==(const TwoTexts&) const = default;
  };
  // Payload of the Count64 rows. Example: IngestBatchTooLarge(1200, 1000) gives "ingest batch too
  // large: 1200 events (max 1000)".
  struct Counts64 {
    uint64_t first;
    uint64_t second;
    bool operator==(const Counts64&) const = default;
  };
  // Payload of the Count32 row. It is a separate struct from Counts64 so that its constructor
  // takes uint32_t and the two are different variant alternatives; message() formats both the same
  // way.
  struct Counts32 {
    uint32_t first;
    uint32_t second;
    bool operator==(const Counts32&) const = default;
  };
  using Payload = std::variant<NoPayload, std::string, TwoTexts, Counts64, Counts32, JsonErrorInfo>;

  // Named constructors, one per variant, taking the variant's payload in message order:
  // ApdpError::InvalidRequest("..."), ApdpError::DelegationChainTooDeep(depth, maximum),
  // ApdpError::SessionBudgetExhausted(used, allowed), ApdpError::TokenExpired(), ...
#define QV_APDP_CTOR_None(name)                         \
  static ApdpError name() {                             \
    return ApdpError(ApdpErrorKind::name, NoPayload{}); \
  }
// The text is taken by value and moved into the std::string alternative. An empty text still
// replaces the "{}", leaving the template's prefix only.
#define QV_APDP_CTOR_Text(name)                             \
  static ApdpError name(std::string text) {                 \
    return ApdpError(ApdpErrorKind::name, std::move(text)); \
  }
// Both texts are moved into one TwoTexts in argument order, which is also the order of the
// template's marks.
#define QV_APDP_CTOR_TwoTexts(name)                                                       \
  static ApdpError name(std::string first, std::string second) {                          \
    return ApdpError(ApdpErrorKind::name, TwoTexts{std::move(first), std::move(second)}); \
  }
// Values are stored as given. Nothing checks that first exceeds second, although the templates
// read that way.
#define QV_APDP_CTOR_Count64(name)                                  \
  static ApdpError name(uint64_t first, uint64_t second) {          \
    return ApdpError(ApdpErrorKind::name, Counts64{first, second}); \
  }
#define QV_APDP_CTOR_Count32(name)                                  \
  static ApdpError name(uint32_t first, uint32_t second) {          \
    return ApdpError(ApdpErrorKind::name, Counts32{first, second}); \
  }
// Stores the whole JsonErrorInfo. At display time its own line and column text becomes the single
// "{}" argument.
#define QV_APDP_CTOR_Json(name)                          \
  static ApdpError name(JsonErrorInfo e) {               \
    return ApdpError(ApdpErrorKind::name, std::move(e)); \
  }
// Token pasting turns the shape column into a helper name, so X(Conflict, Text, ...) becomes
// QV_APDP_CTOR_Text(Conflict). A row whose shape has no helper fails to compile.
#define QV_APDP_CTOR(name, shape, text) QV_APDP_CTOR_##shape(name)
  // Emits one static function per row; the text column is ignored here. The helpers are undefined
  // right after so that they do not leak into includers.
  QV_APDP_ERROR_VARIANTS(QV_APDP_CTOR)
#undef QV_APDP_CTOR
#undef QV_APDP_CTOR_None
#undef QV_APDP_CTOR_Text
#undef QV_APDP_CTOR_TwoTexts
#undef QV_APDP_CTOR_Count64
#undef QV_APDP_CTOR_Count32
#undef QV_APDP_CTOR_Json

  ApdpErrorKind kind() const {
    return kind_;
  }
  // The reference lives only as long as this error.
  const Payload& payload() const {
    return payload_;
  }
  // The variant's own name, e.g. "InvalidRequest".
  std::string_view variant_name() const;
  // The display text: the variant's message with the payload in place of each "{}".
  std::string message() const;

  // Two errors are equal only when kind and payload both match, so the same kind with different
  // text compares unequal.
  bool operator==(const ApdpError&) const = default;

 private:
  // Kept private so the pairing of kind and payload alternative is made only by the macros above.
  ApdpError(ApdpErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  // Selects the template and the name; it must stay within the row count because it indexes the
  // table directly.
  ApdpErrorKind kind_;
  // Its alternative decides how message() formats; the JsonErrorInfo alternative is the one
  // reached by the final else branch there.
  Payload payload_;
};

// The message template of a variant (with its "{}" placeholders).
std::string_view apdp_error_template(ApdpErrorKind kind);

}  // namespace qv::engine
