/*
 * Builds one random test case from a seed and options: a JSON entity list, a block of
 * permit/forbid policy text and a list of JSON requests, all drawn from one std::mt19937_64.
 * Generator::run first calls make_universe to fill the shared uid list, then calls entities,
 * policy and request, which all pick from that list, so most references resolve. Each value is
 * aimed at a Kind, and small probabilities mix in wrong kinds, unparsable text and bad data so
 * that type errors, parse errors and input errors occur too. cedar_string_literal quotes strings
 * for policy text, and to_oracle_case packs a finished case into one JSON object.
 */
#include "tools/cedar_gen/generator.h"

#include <array>
#include <cstdio>
#include <random>
#include <string_view>

namespace cedar::gen {
namespace {

namespace json = boost::json;

// Value kinds the expression generator aims at. Aiming keeps most expressions well typed so
// that decisions vary; a small share deliberately mixes kinds to exercise type errors.
enum class Kind { kBool, kLong, kStr, kEnt, kSet, kRec, kDec, kIp, kDt, kDur };
// Must equal the number of Kind enumerators: any_kind casts rnd(kKindCount) to Kind, and kKeyOf is
// indexed by a Kind's integer value.
constexpr int kKindCount = 10;

// Attribute (and tag) names, one per kind: `principal.n` is meant to be a Long and so on.
constexpr std::array<std::string_view, kKindCount> kKeyOf = {"flag", "n",   "s",  "e",  "set",
                                                             "rec",  "dec", "ip", "dt", "dur"};

// Entity types for the uid universe; the last one has a namespace prefix.
constexpr std::array<std::string_view, 4> kTypes = {"User", "Group", "Doc", "Ns::Res"};
// The ids include an empty one, a space, a quote, non-ASCII text and a star, so they test quoting
// in uid_text and in JSON.
constexpr std::array<std::string_view, 9> kIds = {"alice", "bob",  "g1",  "d1", "",
                                                  "a b",   "q\"t", "ünï", "*"};
// "all" is the parent that entities() gives the read and write actions; "all" and "admin" get no
// entity of their own.
constexpr std::array<std::string_view, 4> kActions = {"read", "write", "all", "admin"};

constexpr std::array<std::string_view, 10> kStrings = {
    "",        "a",          "ab", "abc", "a*b", "alice", "with \"quote\"", "back\\slash",
    "ünïcode", "line\nbreak"};
// valid_first(kDecimals, 5) draws from the first five entries 99% of the time, so the order of
// this array decides what data mostly holds. The later entries reach data only rarely, and reach
// policy text through pick.
constexpr std::array<std::string_view, 12> kDecimals = {"1.0",
                                                        "-1.5",
                                                        "0.0001",
                                                        "922337203685477.5807",
                                                        "-922337203685477.5808",
                                                        "1.23456",
                                                        "1",
                                                        "abc",
                                                        "1.",
                                                        "-0.0",
                                                        "12.34",
                                                        "0.5"};
// Data draws from the first 6 entries 99% of the time (see kDecimals).
constexpr std::array<std::string_view, 14> kIps = {
    "10.0.0.1",  "10.0.0.0/8",     "127.0.0.1",   "::1",           "ff02::1",
    "224.0.0.1", "192.168.1.1/33", "1.2.3",       "2001:db8::/32", "0.0.0.0/0",
    "010.0.0.1", "::ffff:1.2.3.4", "127.0.0.0/8", "::/0"};
// Data draws from the first 8 entries 99% of the time (see kDecimals).
constexpr std::array<std::string_view, 14> kDatetimes = {"2024-01-01",
                                                         "2024-02-29T12:30:00Z",
                                                         "1970-01-01T00:00:00.001Z",
                                                         "2024-06-01T10:00:00+0130",
                                                         "2024-06-01T10:00:00.123-0800",
                                                         "0001-01-01",
                                                         "9999-12-31T23:59:59Z",
                                                         "1969-12-31T23:59:59Z",
                                                         "2024-13-01",
                                                         "2024-01-01T24:00:00Z",
                                                         "2024-1-1",
                                                         "2024-02-30",
                                                         "2024-01-01T00:00:00+2400",
                                                         "2024-01-01T00:00:00"};
// Data draws from the first 5 entries 99% of the time (see kDecimals).
constexpr std::array<std::string_view, 13> kDurations = {"1h",
                                                         "-2d",
                                                         "1d2h3m4s5ms",
                                                         "0ms",
                                                         "90m",
                                                         "",
                                                         "1h1d",
                                                         "9223372036854775807ms",
                                                         "106751991167d",
                                                         "-0s",
                                                         "3s",
                                                         "1.5h",
                                                         "-1d-2h"};

// Holds one case's RNG, a copy of the options and the uid universe. It is built fresh for each
// case and used once through run().
class Generator {
 public:
  Generator(uint64_t seed, const GenOptions& opt) : rng_(seed), opt_(opt) {}

  // The order matters: make_universe must fill uids_ before anything calls some_uid.
  GenCase run() {
    make_universe();
    GenCase c;
    c.entities = entities();
    // Gives 1 to max_policies policies; max_policies must be positive because rnd takes it as a
    // modulus.
    int n = 1 + rnd(opt_.max_policies);
    for (int i = 0; i < n; ++i) c.policies += policy() + "\n";
    // The mutation acts on the joined text of all policies, so it can land in any policy or on a
    // separating newline.
    if (chance(0.03)) mutate_text(c.policies);
    for (int i = 0; i < opt_.requests_per_case; ++i) c.requests.push_back(request());
    return c;
  }

 private:
  struct Uid {
    std::string type;
    std::string id;
  };

  // Returns a value in [0, n) by modulo; n must be positive.
  int rnd(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <typename A>
  std::string pick(const A& a) {
    // Picks a uniform element of a string array and copies it into a std::string.
    return std::string(a[static_cast<size_t>(rnd(static_cast<int>(a.size())))]);
  }
  Kind any_kind() { return static_cast<Kind>(rnd(kKindCount)); }
  // Mostly `k`, sometimes another kind so that type errors happen too.
  Kind mostly(Kind k) { return chance(0.06) ? any_kind() : k; }

  // Makes 3 to 7 draws and drops exact duplicates, so the list holds 1 to 7 uids. The first draw
  // is always kept, so uids_ is never empty, which some_uid relies on. For example, drawing
  // User::"alice" twice keeps it once.
  void make_universe() {
    uids_.clear();
    int n = 3 + rnd(5);
    for (int i = 0; i < n; ++i) {
      Uid u{pick(kTypes), pick(kIds)};
      bool seen = false;
      for (const Uid& v : uids_) seen = seen || (v.type == u.type && v.id == u.id);
      if (!seen) uids_.push_back(std::move(u));
    }
  }
  // References into uids_ stay valid for the rest of the case because the list is not changed
  // after make_universe.
  const Uid& some_uid() { return uids_[static_cast<size_t>(rnd(static_cast<int>(uids_.size())))]; }

  static json::object uid_json(const std::string& type, const std::string& id) {
    return json::object{{"type", type}, {"id", id}};
  }
  static json::array uid_pair(const std::string& type, const std::string& id) {
    return json::array{json::string(type), json::string(id)};
  }
  // A uid, parent or request entity: mostly {"type", "id"}, sometimes the pair [type, id] or
  // either under `__entity`; the entity and request formats take all four.
  json::value uid_ref(const std::string& type, const std::string& id) {
    // Each of cases 0 to 2 comes up 1 time in 8; the default, a plain {"type","id"} object, comes
    // up 5 times in 8.
    switch (rnd(8)) {
      case 0:
        return uid_pair(type, id);
      case 1:
        return json::object{{"__entity", uid_pair(type, id)}};
      case 2:
        return json::object{{"__entity", uid_json(type, id)}};
      default:
        return uid_json(type, id);
    }
  }
  std::string uid_text(const std::string& type, const std::string& id) {
    return type + "::" + cedar_string_literal(id);
  }
  std::string action_text() {
    // 5% of actions use the namespaced action type instead of plain Action.
    if (chance(0.05)) return uid_text("Ns::Action", pick(kActions));
    return uid_text("Action", pick(kActions));
  }

  // Deletes, doubles or replaces one byte (outside multi-byte characters) so that the two
  // parsers meet near-valid text.
  void mutate_text(std::string& t) {
    // Empty text has no byte to change.
    if (t.empty()) return;
    size_t i = static_cast<size_t>(rnd(static_cast<int>(t.size())));
    // A non-ASCII byte at the chosen spot skips the mutation entirely, with no retry, so a UTF-8
    // sequence is never split.
    if (static_cast<unsigned char>(t[i]) >= 0x80) return;
    static constexpr std::string_view kBytes = "(){}[];,.:\"\\ =<>!&|+-*@?x1_";
    // Each case comes up 1 time in 3; the duplicate inserts a copy of the byte just before itself.
    switch (rnd(3)) {
      case 0:
        t.erase(i, 1);
        break;
      case 1:
        t.insert(i, 1, t[i]);
        break;
      default:
        t[i] = kBytes[static_cast<size_t>(rnd(static_cast<int>(kBytes.size())))];
    }
  }

  // ---- JSON data ----

  int64_t json_long() {
    // The five cases give: the limit, the negated limit, a random magnitude below the limit with a
    // random sign, or (2 in 5) a small value in -10..10. lim must be positive for the modulo in
    // case 2. With lim = 1000, case 2 gives a value in -999..999.
    const int64_t lim = opt_.json_long_limit;
    switch (rnd(5)) {
      case 0:
        return lim;
      case 1:
        return -lim;
      case 2:
        return static_cast<int64_t>(rng_() % static_cast<uint64_t>(lim)) * (chance(0.5) ? 1 : -1);
      default:
        return rnd(21) - 10;
    }
  }

  // Writes an extension value as {"__extn": {"fn": fn, "arg": arg}}.
  json::value extn(std::string_view fn, std::string arg) {
    return json::object{{"__extn", json::object{{"fn", fn}, {"arg", std::move(arg)}}}};
  }
  // Extension arguments in data are mostly valid: one bad one fails the whole input.
  template <typename A>
  std::string valid_first(const A& a, int valid_count) {
    // Uses the first valid_count entries 99% of the time; otherwise any entry, which may be one of
    // the bad ones at the end.
    return chance(0.99) ? std::string(a[static_cast<size_t>(rnd(valid_count))]) : pick(a);
  }

  json::value json_value(Kind k, int depth) {
    // 8% of values ignore the requested kind, so attributes sometimes hold the wrong type.
    if (chance(0.08)) k = any_kind();
    switch (k) {
      case Kind::kBool:
        return chance(0.5);
      case Kind::kLong:
        return json_long();
      case Kind::kStr:
        return json::value(pick(kStrings));
      case Kind::kEnt: {
        const Uid& u = some_uid();
        // No id in kIds is "missing", so this reference never names a defined entity.
        const std::string id = chance(0.1) ? "missing" : u.id;
        // Without a schema the pair is no reference: under `__entity` it makes a record, bare
        // a set of two strings.
        if (chance(0.08)) return json::object{{"__entity", uid_pair(u.type, id)}};
        // A bare pair, with no __entity wrapper.
        if (chance(0.04)) return uid_pair(u.type, id);
        return json::object{{"__entity", uid_json(u.type, id)}};
      }
      case Kind::kSet: {
        json::array a;
        // Element kind is Long 50%, Str 25% and Ent 25%; one kind per set keeps most sets uniform.
        Kind ek = chance(0.5) ? Kind::kLong : (chance(0.5) ? Kind::kStr : Kind::kEnt);
        int n = rnd(4);
        for (int i = 0; i < n; ++i)
          a.push_back(json_value(depth > 0 ? ek : Kind::kLong, depth - 1));
        return a;
      }
      case Kind::kRec: {
        json::object o;
        // At depth 0 and below a record is always empty, which bounds the recursion.
        if (depth <= 0) return o;
        // Each of the five field kinds appears with probability 0.6 under its kKeyOf key, so "rec"
        // can hold a nested record.
        for (Kind f : {Kind::kLong, Kind::kStr, Kind::kBool, Kind::kRec, Kind::kEnt})
          if (chance(0.6)) o[kKeyOf[static_cast<size_t>(f)]] = json_value(f, depth - 1);
        return o;
      }
      case Kind::kDec:
        return extn("decimal", valid_first(kDecimals, 5));
      case Kind::kIp:
        return extn("ip", valid_first(kIps, 6));
      case Kind::kDt:
        return extn("datetime", valid_first(kDatetimes, 8));
      case Kind::kDur:
        return extn("duration", valid_first(kDurations, 5));
    }
    return nullptr;
  }

  // Each of the ten keys appears with probability p, holding a value aimed at that key's kind at
  // depth 2. It is used for attrs, tags and request context.
  json::object attr_record(double p) {
    json::object o;
    for (int i = 0; i < kKindCount; ++i)
      if (chance(p)) o[kKeyOf[static_cast<size_t>(i)]] = json_value(static_cast<Kind>(i), 2);
    return o;
  }

  json::array entities() {
    json::array out;
    for (size_t i = 0; i < uids_.size(); ++i) {
      // A skipped uid can still be named by parents, policies and requests, which tests references
      // to undefined entities.
      if (chance(0.15)) continue;  // referenced but not defined
      json::array parents;
      // Mostly a DAG; a rare back edge makes a cycle, which is an input error.
      for (size_t j = 0; j < uids_.size(); ++j)
        if (chance(j > i ? 0.3 : 0.005)) parents.push_back(uid_ref(uids_[j].type, uids_[j].id));
      json::object e{{"uid", uid_ref(uids_[i].type, uids_[i].id)},
                     {"attrs", attr_record(0.6)},
                     {"parents", std::move(parents)}};
      if (chance(0.3)) e["tags"] = attr_record(0.5);
      // The copy is pushed before e is moved, so both entries have the same content.
      if (chance(0.01)) out.push_back(e);  // a duplicate uid, also an input error
      out.push_back(std::move(e));
    }
    // Action groups: read and write are in all. Rarely an action is also in an action of
    // another namespace, or in a non-action entity, which makes the whole set an input error.
    for (std::string_view a : {"read", "write"}) {
      json::array parents;
      // Action groups have no attrs, and their own uids always use the plain Action type.
      if (chance(0.8)) parents.push_back(uid_ref("Action", "all"));
      if (chance(0.04)) parents.push_back(uid_ref("Ns::Action", pick(kActions)));
      if (chance(0.04)) {
        const Uid& u = some_uid();
        parents.push_back(uid_ref(u.type, u.id));
      }
      out.push_back(json::object{{"uid", uid_ref("Action", std::string(a))},
                                 {"attrs", json::object{}},
                                 {"parents", parents}});
    }
    return out;
  }

  GenRequest request() {
    GenRequest r;
    // p and s may be the same uid.
    const Uid& p = some_uid();
    const Uid& s = some_uid();
    r.principal = uid_ref(p.type, p.id);
    // "nowhere" is not in kIds, so 10% of resources are never defined.
    r.resource = uid_ref(s.type, chance(0.1) ? "nowhere" : s.id);
    r.action = uid_ref(chance(0.05) ? "Ns::Action" : "Action", pick(kActions));
    // The context is drawn like an attribute record, so it may hold wrongly typed values.
    r.context = attr_record(0.6);
    return r;
  }

  // ---- policy text ----

  std::string policy() {
    std::string out;
    // The id value comes from kIds and is quoted by cedar_string_literal, so unusual ids get
    // escaped.
    if (chance(0.2)) out += "@id(" + cedar_string_literal(pick(kIds)) + ")\n";
    if (chance(0.1)) out += "@advice\n";
    if (chance(0.01)) out += "@advice(\"twice\")\n";  // a repeated key does not parse
    if (chance(0.05)) out += "// a comment \"with quotes\"\n";
    out += chance(0.7) ? "permit" : "forbid";
    // The three scope parts are joined with commas; 3% of scopes end with a trailing comma before
    // ")".
    out += " (\n  " + scope_var("principal") + ",\n  " + scope_action() + ",\n  " +
           scope_var("resource") + (chance(0.03) ? ",\n)" : "\n)");
    // Each policy has 0 to 2 conditions, each with depth 1 to max_depth; max_depth must be
    // positive.
    int n = rnd(3);
    for (int i = 0; i < n; ++i)
      out += std::string(chance(0.75) ? "\nwhen" : "\nunless") + " { " +
             expr(Kind::kBool, 1 + rnd(opt_.max_depth)) + " }";
    return out + ";";
  }

  std::string scope_var(const char* var) {
    const Uid& u = some_uid();
    std::string v = var;
    // Cases 0 to 3 each come up 1 time in 8; half of all scopes leave the variable unconstrained.
    switch (rnd(8)) {
      case 0:
        return v + " == " + uid_text(u.type, u.id);
      case 1:
        return v + " in " + uid_text(u.type, u.id);
      case 2:
        return v + " is " + u.type;
      case 3:
        // The type after "is" is picked apart from u, so it often differs from the uid's own type.
        return v + " is " + pick(kTypes) + " in " + uid_text(u.type, u.id);
      default:
        return v;
    }
  }

  std::string scope_action() {
    // Rarely a non-action entity, which the scope does not allow.
    if (chance(0.01)) return "action == " + uid_text("User", "alice");
    if (chance(0.01)) return "action in [" + uid_text("Group", "g1") + "]";
    // The two rare checks above run first; after them, each listed form comes up 1 time in 5 and
    // the bare "action" 2 times in 5.
    switch (rnd(5)) {
      case 0:
        return "action == " + action_text();
      case 1:
        return "action in " + action_text();
      case 2: {
        std::string s = "action in [";
        int n = rnd(3);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + action_text();
        // A trailing comma is added only when the list is non-empty.
        return s + (n > 0 && chance(0.05) ? ",]" : "]");
      }
      default:
        return "action";
    }
  }

  static std::string paren(const std::string& s) { return "(" + s + ")"; }
  // A sub-expression: usually parenthesised, sometimes bare to exercise precedence.
  std::string sub(Kind k, int d) {
    std::string s = expr(k, d);
    return chance(0.85) ? paren(s) : s;
  }

  std::string long_literal() {
    // Cases 0 to 3 each come up 1 time in 8: the int64 bounds, a large power-of-two value, or a
    // random full-range value. The default, small values in -10..10, comes up half the time.
    switch (rnd(8)) {
      case 0:
        return "9223372036854775807";
      case 1:
        return "-9223372036854775808";
      case 2:
        // Rarely a literal just outside the range, which does not parse.
        return chance(0.03) ? "9223372036854775808" : "4611686018427387904";
      case 3:
        // Shifting right by one keeps the random value within non-negative int64 range before the
        // sign is applied.
        return std::to_string(static_cast<int64_t>(rng_() >> 1) * (chance(0.5) ? 1 : -1));
      default:
        return std::to_string(rnd(21) - 10);
    }
  }

  // `base.key`, `base["key"]` or `base.getTag("key")`, aimed at kind k.
  std::string access(Kind k, int d) {
    // 90% of accesses use the key meant for kind k; the rest use any key.
    std::string key = std::string(
        kKeyOf[static_cast<size_t>(chance(0.9) ? static_cast<int>(k) : rnd(kKindCount))]);
    std::string base;
    // Cases 4 and 5 build a nested base only while depth remains; at depth 0 they fall back to a
    // fixed base.
    switch (rnd(6)) {
      case 0:
        base = "principal";
        break;
      case 1:
        base = "resource";
        break;
      case 2:
        base = "context";
        break;
      case 3:
        base = "context.rec";
        break;
      case 4:
        base = d > 0 ? sub(Kind::kEnt, d - 1) : "principal.e";
        break;
      default:
        base = d > 0 ? sub(Kind::kRec, d - 1) : "context";
        break;
    }
    // Of all accesses, 8% use getTag and about 9.2% (0.92 × 0.1) use brackets; the rest use dot
    // access.
    if (chance(0.08)) return base + ".getTag(" + cedar_string_literal(key) + ")";
    if (chance(0.1)) return base + "[" + cedar_string_literal(key) + "]";
    return base + "." + key;
  }

  std::string ext_call(const char* fn, const std::string& lit_arg, int d) {
    if (chance(0.005)) return std::string(fn) + "()";  // wrong arity
    // A non-literal argument is allowed only while depth remains, which keeps the recursion
    // bounded.
    if (d > 0 && chance(0.1)) return std::string(fn) + "(" + expr(Kind::kStr, d - 1) + ")";
    // 3% of calls end with a trailing comma.
    return std::string(fn) + "(" + cedar_string_literal(lit_arg) + (chance(0.03) ? ",)" : ")");
  }

  std::string like_pattern() {
    // Stars written bare, as `\*` (a literal star) and as `\x`/`\u` escapes (the wildcard),
    // beside letters written plainly and as escapes; an escaped backslash must not escape the
    // star after it.
    static constexpr std::array<std::string_view, 14> kPieces = {
        "*",     "\\*",      "a",       "b",     "ü",       "\\u{2a}", "\\x2a",
        "\\x2A", "\\u{2_A}", "\\u{61}", "\\x62", "\\u{fc}", "\\u{5c}", "\\x5c"};
    // Rarely an escape that does not parse.
    static constexpr std::array<std::string_view, 3> kBad = {"\\x8a", "\\u{d800}", "\\u{}"};
    std::string p = "\"";
    // 0 to 4 pieces, so the pattern can be empty; each piece is a bad escape 1% of the time.
    int n = rnd(5);
    for (int i = 0; i < n; ++i) p += chance(0.01) ? pick(kBad) : pick(kPieces);
    return p + "\"";
  }

  std::string expr(Kind k, int d) {
    // Every recursive call passes a depth below d, and a depth of 0 or less always ends in a leaf,
    // so the expression is finite. A quarter of the inner nodes also stop early.
    if (d <= 0 || chance(0.25)) return leaf(k, d);
    // The else branch may take another kind, which makes the two branches' types differ.
    if (chance(0.05))
      return "if " + sub(Kind::kBool, d - 1) + " then " + sub(k, d - 1) + " else " +
             sub(mostly(k), d - 1);
    // A direct access aimed at kind k, at one level less depth.
    if (chance(0.12)) return access(k, d - 1);
    switch (k) {
      case Kind::kBool:
        return bool_expr(d);
      case Kind::kLong:
        switch (rnd(9)) {
          case 0:
            return "-" + sub(Kind::kLong, d - 1);
          case 1:
            return sub(Kind::kLong, d - 1) + " + " + sub(mostly(Kind::kLong), d - 1);
          case 2:
            return sub(Kind::kLong, d - 1) + " - " + sub(Kind::kLong, d - 1);
          case 3:
            return sub(Kind::kLong, d - 1) + " * " + sub(Kind::kLong, d - 1);
          case 4: {
            static constexpr std::array<std::string_view, 5> m = {"toMilliseconds", "toSeconds",
                                                                  "toMinutes", "toHours", "toDays"};
            return sub(Kind::kDur, d - 1) + "." + pick(m) + "()";
          }
          default:
            return leaf(k, d);
        }
      case Kind::kEnt:
      case Kind::kStr:
        return leaf(k, d);
      case Kind::kSet: {
        std::string s = "[";
        // This relies on Bool, Long, Str and Ent being the first four enumerators of Kind.
        Kind ek = static_cast<Kind>(rnd(4));  // Bool, Long, Str or Ent
        int n = rnd(4);
        for (int i = 0; i < n; ++i) s += (i ? ", " : "") + expr(mostly(ek), d - 1);
        return s + (n > 0 && chance(0.05) ? ",]" : "]");
      }
      case Kind::kRec: {
        std::string s = "{";
        int n = rnd(4);
        // Keys are taken in a row from first, mod 10, so up to three keys are distinct. For
        // example, first = 8 and n = 3 give the keys dt, dur and flag.
        int first = rnd(kKindCount);
        for (int i = 0; i < n; ++i) {
          // Distinct keys, except rarely: a duplicate key is a parse error.
          Kind f = chance(0.02) ? any_kind() : static_cast<Kind>((first + i) % kKindCount);
          std::string key = std::string(kKeyOf[static_cast<size_t>(f)]);
          // 20% of keys are written as quoted strings.
          s += (i ? ", " : "") + (chance(0.2) ? cedar_string_literal(key) : key) + ": " +
               expr(f, d - 1);
        }
        return s + (n > 0 && chance(0.05) ? ",}" : "}");
      }
      case Kind::kDt:
        // Each case comes up 1 time in 3: offset by a duration, toDate, or a plain leaf.
        switch (rnd(3)) {
          case 0:
            return sub(Kind::kDt, d - 1) + ".offset(" + expr(mostly(Kind::kDur), d - 1) + ")";
          case 1:
            return sub(Kind::kDt, d - 1) + ".toDate()";
          default:
            return leaf(k, d);
        }
      case Kind::kDur:
        // Each case comes up 1 time in 3: durationSince, toTime on a datetime, or a plain leaf.
        switch (rnd(3)) {
          case 0:
            return sub(Kind::kDt, d - 1) + ".durationSince(" + expr(mostly(Kind::kDt), d - 1) + ")";
          case 1:
            return sub(Kind::kDt, d - 1) + ".toTime()";
          default:
            return leaf(k, d);
        }
      case Kind::kDec:
      case Kind::kIp:
        return leaf(k, d);
    }
    return leaf(k, d);
  }

  std::string leaf(Kind k, int d) {
    // Passing depth 0 gives a fixed base with no nested expression.
    if (chance(0.2)) return access(k, 0);
    switch (k) {
      case Kind::kBool:
        switch (rnd(3)) {
          case 0:
            return "true";
          case 1:
            return "false";
          default:
            // Tests any of the ten keys on the context.
            return "context has " + std::string(kKeyOf[static_cast<size_t>(rnd(kKindCount))]);
        }
      case Kind::kLong:
        return long_literal();
      case Kind::kStr:
        return cedar_string_literal(pick(kStrings));
      case Kind::kEnt:
        switch (rnd(5)) {
          case 0:
            return "principal";
          case 1:
            return "resource";
          case 2:
            return "action";
          default: {
            const Uid& u = some_uid();
            return uid_text(u.type, u.id);
          }
        }
      case Kind::kSet:
        // The non-empty leaf set always holds two Long literals.
        return chance(0.5) ? "[]" : "[" + long_literal() + ", " + long_literal() + "]";
      case Kind::kRec:
        return chance(0.5) ? "context" : "{}";
      case Kind::kDec:
        return ext_call("decimal", pick(kDecimals), d);
      case Kind::kIp:
        // 2% of calls use the name "ipaddr" instead of "ip".
        return ext_call(chance(0.98) ? "ip" : "ipaddr", pick(kIps), d);
      case Kind::kDt:
        return ext_call("datetime", pick(kDatetimes), d);
      case Kind::kDur:
        return ext_call("duration", pick(kDurations), d);
    }
    return "true";
  }

  std::string bool_expr(int d) {
    const int e = d - 1;
    // Cases 0 to 16 each come up 1 time in 19; the default plain leaf comes up 2 times in 19.
    switch (rnd(19)) {
      case 0:
        return (chance(0.1) ? "!!" : "!") + sub(Kind::kBool, e);
      case 1:
        return sub(Kind::kBool, e) + " && " + sub(mostly(Kind::kBool), e);
      case 2:
        return sub(Kind::kBool, e) + " || " + sub(mostly(Kind::kBool), e);
      case 3:
      case 4: {
        Kind k = any_kind();
        // The right side matches the left side's kind 80% of the time, so most comparisons are
        // between like types.
        return sub(k, e) + (chance(0.7) ? " == " : " != ") + sub(chance(0.8) ? k : any_kind(), e);
      }
      case 5: {
        static constexpr std::array<std::string_view, 4> ops = {" < ", " <= ", " > ", " >= "};
        // Long 60%, datetime 20% and duration 20%, then any kind 4% of the time.
        Kind k = chance(0.6) ? Kind::kLong : (chance(0.5) ? Kind::kDt : Kind::kDur);
        if (chance(0.04)) k = any_kind();
        return sub(k, e) + pick(ops) + sub(mostly(k), e);
      }
      case 6: {
        std::string base = chance(0.5) ? sub(Kind::kEnt, e) : sub(Kind::kRec, e);
        std::string key = std::string(kKeyOf[static_cast<size_t>(rnd(kKindCount))]);
        switch (rnd(3)) {
          case 0:
            // A two-part has path: key, then a second key picked from all of kKeyOf.
            return base + " has " + key + "." + pick(kKeyOf);
          case 1:
            return base + " has " + cedar_string_literal(key);
          default:
            return base + " has " + key;
        }
      }
      case 7:
        return sub(mostly(Kind::kStr), e) + " like " + like_pattern();
      case 8: {
        std::string s = sub(mostly(Kind::kEnt), e) + " is " + pick(kTypes);
        if (chance(0.4)) s += " in " + sub(chance(0.7) ? Kind::kEnt : Kind::kSet, e);
        return s;
      }
      case 9:
        if (chance(0.5)) return sub(mostly(Kind::kEnt), e) + " in " + sub(mostly(Kind::kEnt), e);
        // The right side is a two-element list of entity expressions, not a set of any other kind.
        return sub(mostly(Kind::kEnt), e) + " in [" + expr(Kind::kEnt, e) + ", " +
               expr(Kind::kEnt, e) + "]";
      case 10: {
        static constexpr std::array<std::string_view, 3> m = {"containsAll", "containsAny",
                                                              "contains"};
        std::string meth = pick(m);
        // contains takes one element of any kind; containsAll and containsAny take a set.
        std::string arg = meth == "contains" ? expr(any_kind(), e) : expr(mostly(Kind::kSet), e);
        return sub(mostly(Kind::kSet), e) + "." + meth + "(" + arg + (chance(0.03) ? ",)" : ")");
      }
      case 11:
        return sub(mostly(Kind::kSet), e) + ".isEmpty()";
      case 12:
        return sub(mostly(Kind::kEnt), e) + ".hasTag(" + expr(mostly(Kind::kStr), e) + ")";
      case 13: {
        static constexpr std::array<std::string_view, 4> m = {"lessThan", "lessThanOrEqual",
                                                              "greaterThan", "greaterThanOrEqual"};
        return sub(mostly(Kind::kDec), e) + "." + pick(m) + "(" + expr(mostly(Kind::kDec), e) + ")";
      }
      case 14: {
        static constexpr std::array<std::string_view, 4> m = {"isIpv4", "isIpv6", "isLoopback",
                                                              "isMulticast"};
        if (chance(0.4))
          return sub(mostly(Kind::kIp), e) + ".isInRange(" + expr(mostly(Kind::kIp), e) + ")";
        return sub(mostly(Kind::kIp), e) + "." + pick(m) + "()";
      }
      case 15: {
        // The common guarded access: `x has k && x.k ...`.
        Kind k = any_kind();
        std::string key = std::string(kKeyOf[static_cast<size_t>(k)]);
        std::string base = chance(0.5) ? "principal" : (chance(0.5) ? "context" : "resource");
        // Repeats base and key, so the has check guards the access that follows it.
        return base + " has " + key + " && " + base + "." + key + " == " + sub(k, e);
      }
      case 16: {
        std::string key = std::string(kKeyOf[static_cast<size_t>(rnd(kKindCount))]);
        std::string base = chance(0.5) ? "principal" : "resource";
        // Every kKeyOf key is plain ASCII letters, so writing it between bare quotes here needs no
        // escaping.
        return base + ".hasTag(\"" + key + "\") && " + base + ".getTag(\"" + key +
               "\") == " + sub(any_kind(), e);
      }
      default:
        return leaf(Kind::kBool, e);
    }
  }

  // Every random choice comes from this one engine, so a case depends only on the seed and the
  // options.
  std::mt19937_64 rng_;
  GenOptions opt_;
  // The uid universe that make_universe fills and every later step reads.
  std::vector<Uid> uids_;
};

}  // namespace

std::string cedar_string_literal(const std::string& s) {
  std::string out = "\"";
  // Reading unsigned chars keeps bytes 0x80 and above at or over 0x20, so UTF-8 bytes are copied
  // through unchanged.
  for (unsigned char c : s) {
    // The same string, with some letters spelled as Unicode escapes (digits may be separated
    // by underscores).
    if (c == 'a') {
      out += "\\u{61}";
      continue;
    }
    if (c == 'b') {
      out += "\\u{6_2}";
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A new Generator for each call, so equal seeds and options give equal cases.
GenCase generate_case(uint64_t seed, const GenOptions& options) {
  return Generator(seed, options).run();
}

// Rebuilds each request as an object with principal, action, resource and context, next to the
// policy text and entity array.
boost::json::object to_oracle_case(const GenCase& c) {
  boost::json::array reqs;
  for (const GenRequest& r : c.requests)
    reqs.push_back(boost::json::object{{"principal", r.principal},
                                       {"action", r.action},
                                       {"resource", r.resource},
                                       {"context", r.context}});
  return boost::json::object{
      {"policies", c.policies}, {"entities", c.entities}, {"requests", std::move(reqs)}};
}

}  // namespace cedar::gen
