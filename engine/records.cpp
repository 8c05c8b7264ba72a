/*
 * Decodes the engine's records from parsed JSON by giving each record type a constant field table
 * that the shared reader walks. Each entry names a JSON field, the member it fills and whether it
 * is required, optional or filled by a callback when absent. The two enumerations go through the
 * variant decoder, where a name picks an index. Object form with content is accepted only for the
 * custom category's string. Each public reader decodes into a default-built record and wraps the
 * outcome as a ReadResult that keeps only the decoder's message.
 */
#include "engine/records.h"

#include <array>

#include "base/uuid.h"
#include "engine/record_decode.h"

namespace qv::engine {

namespace {

using json::DecodeResult;

// decode_value casts the chosen index straight to IntentCategory::Kind, so this table's order must
// match Kind's order.
constexpr const auto& kCategoryNames = kIntentCategoryNames;
// The position of the custom category in the names table, and the only one that takes string
// content. A name added or removed before it shifts this number.
constexpr std::size_t kCustomIndex = 9;

// Index i decodes to RiskLevel(i + 1), so RiskLevel's values start at 1 in this order. For
// example, "high" sits at index 2 and gives the value 3.
constexpr std::array<std::string_view, 4> kRiskNames = {"low", "medium", "high", "critical"};

using R = AuthorizationRequest;
// The count in the template must equal the number of entries listed. The timestamp callback stamps
// the reading time, so two reads of the same timestamp-less JSON differ.
constexpr json::Record<R, 10> kRequest{
    "AuthorizationRequest",
    {{
        json::required<&R::principal>("principal"),
        json::required<&R::action>("action"),
        json::required<&R::resource>("resource"),
        json::optional<&R::context>("context"),
        json::optional<&R::request_id>("request_id"),
        json::defaulted<&R::timestamp>(
            "timestamp", +[](R& r) { r.timestamp = UtcTime::now(); }),
        json::optional<&R::intent>("intent"),
        json::optional<&R::execution_id>("execution_id"),
        json::optional<&R::parent_execution_id>("parent_execution_id"),
        json::optional<&R::session_id>("session_id"),
    }}};

using P = Policy;
// A Policy read without "id" gets a fresh uuid_v4 on each read, so two reads of the same id-less
// JSON produce unequal records.
constexpr json::Record<P, 8> kPolicy{"Policy",
                                     {{
                                         json::defaulted<&P::id>(
                                             "id", +[](P& p) { p.id = uuid_v4(); }),
                                         json::required<&P::name>("name"),
                                         json::required<&P::code>("code"),
                                         json::optional<&P::description>("description"),
                                         json::required<&P::active>("active"),
                                         json::required<&P::created_at>("created_at"),
                                         json::required<&P::updated_at>("updated_at"),
                                         json::optional<&P::metadata>("metadata"),
                                     }}};

using U = UserIdentity;
// Only id, idp and token_expires_at are required. Absent groups, roles and claims stay empty.
constexpr json::Record<U, 10> kUser{"UserIdentity",
                                    {{
                                        json::required<&U::id>("id"),
                                        json::optional<&U::email>("email"),
                                        json::optional<&U::name>("name"),
                                        json::required<&U::idp>("idp"),
                                        json::optional<&U::groups>("groups"),
                                        json::optional<&U::roles>("roles"),
                                        json::optional<&U::session_id>("session_id"),
                                        json::required<&U::token_expires_at>("token_expires_at"),
                                        json::optional<&U::tenant_id>("tenant_id"),
                                        json::optional<&U::claims>("claims"),
                                    }}};

using I = IntentDeclaration;
// Only objective and category are required. Every other member keeps its default-initialised value
// when its field is absent.
constexpr json::Record<I, 14> kIntent{
    "IntentDeclaration",
    {{
        json::required<&I::objective>("objective"),
        json::required<&I::category>("category"),
        json::optional<&I::risk_level>("risk_level"),  // Medium as initialised
        json::optional<&I::justification>("justification"),
        json::optional<&I::parent_intent_id>("parent_intent_id"),
        json::optional<&I::goal_id>("goal_id"),
        json::optional<&I::expires_at>("expires_at"),
        json::optional<&I::risk_acknowledgment>("risk_acknowledgment"),
        json::optional<&I::expected_actions>("expected_actions"),
        json::optional<&I::expected_resources>("expected_resources"),
        json::optional<&I::human_approved>("human_approved"),
        json::optional<&I::approved_by>("approved_by"),
        json::optional<&I::approval_token>("approval_token"),
        json::optional<&I::metadata>("metadata"),
    }}};

// A unit variant written in object form must carry null.
DecodeResult unit_content(const json::Variant& variant) {
  // A null pointer means the variant was written as a bare name. Content that is JSON null is
  // treated the same, so {"high": null} reads like "high", while {"high": 1} fails with an
  // invalid-type error naming "unit".
  if (variant.content == nullptr || variant.content->is_null()) return {};
  return json::decode_error(json::invalid_type(json::describe(*variant.content), "unit"));
}

}  // namespace

DecodeResult decode_value(const boost::json::value& v, IntentCategory& out) {
  json::Variant variant;
  if (auto r = json::decode_variant(v, kCategoryNames, variant); !r) return r;
  // Every category except custom is a unit variant, and its table index is its Kind value.
  if (variant.index != kCustomIndex) {
    if (auto r = unit_content(variant); !r) return r;
    out = IntentCategory(static_cast<IntentCategory::Kind>(variant.index));
    return {};
  }
  // A bare custom name carries no text, so it fails with the newtype-variant error instead of
  // producing an empty custom category.
  if (variant.content == nullptr) return json::decode_error(json::newtype_variant_expected());
  std::string text;
  // The content must decode as a string; any other JSON type returns that decoding error
  // unchanged.
  if (auto r = json::decode_value(*variant.content, text); !r) return r;
  out = IntentCategory::custom(std::move(text));
  return {};
}

DecodeResult decode_value(const boost::json::value& v, RiskLevel& out) {
  json::Variant variant;
  if (auto r = json::decode_variant(v, kRiskNames, variant); !r) return r;
  if (auto r = unit_content(variant); !r) return r;
  // The +1 maps table index 0 ("low") onto RiskLevel value 1.
  out = static_cast<RiskLevel>(variant.index + 1);
  return {};
}

DecodeResult decode_value(const boost::json::value& v, IntentDeclaration& out) {
  // Overloaded so that the shared reader can also use it for an intent nested inside an
  // AuthorizationRequest.
  return json::read_record(v, out, kIntent);
}

DecodeResult decode_value(const boost::json::value& v, UserIdentity& out) {
  return json::read_record(v, out, kUser);
}

ReadResult<AuthorizationRequest> read_authorization_request(const boost::json::value& v) {
  AuthorizationRequest r;
  // On failure the partly filled record is moved into to_read_result but discarded there; only the
  // message survives.
  DecodeResult decoded = json::read_record(v, r, kRequest);
  return to_read_result(std::move(decoded), std::move(r));
}

ReadResult<Policy> read_policy(const boost::json::value& v) {
  Policy p;
  DecodeResult decoded = json::read_record(v, p, kPolicy);
  return to_read_result(std::move(decoded), std::move(p));
}

ReadResult<UserIdentity> read_user_identity(const boost::json::value& v) {
  UserIdentity u;
  // Goes through the same decode_value overload that nested user records use, so standalone and
  // nested reads follow one field table.
  DecodeResult decoded = decode_value(v, u);
  return to_read_result(std::move(decoded), std::move(u));
}

ReadResult<IntentDeclaration> read_intent_declaration(const boost::json::value& v) {
  IntentDeclaration d;
  DecodeResult decoded = decode_value(v, d);
  return to_read_result(std::move(decoded), std::move(d));
}

}  // namespace qv::engine
