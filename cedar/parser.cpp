/*
 * Turns policy text into Policy objects and expression trees by recursive descent over the token
 * vector that lex produces. Parser moves one cursor through the tokens. Any step may return a
 * Failure, a message with a byte offset, and the entry points convert it into a line-and-column
 * ParseError only at the end. A policy is read as annotations, effect, scope and then when/unless
 * conditions. Expressions follow the precedence chain if, ||, &&, relation, + and -, *, unary,
 * member access, primary. Depth is bounded two ways: by a nesting counter shared through NestGuard
 * and by a per-node height computed in checked. Constant sets, constant records and constructor
 * calls on string literals are folded into literals during the parse.
 */
#include "cedar/parser.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "cedar/lexer.h"
#include "cedar/parse_errors.h"
#include "cedar/parse_names.h"
#include "cedar/unescape.h"

namespace cedar {

using namespace detail;

namespace {

// Bounds recursion on adversarial input; far above what hand-written policies use.
constexpr int kMaxNesting = 200;
// Limits the stored tree height, which is separate from call nesting: a left-associative loop such
// as a+b+c+... builds a deep chain of nodes without recursing, so kMaxNesting alone would not
// bound it.
constexpr uint32_t kMaxDepth = 3000;

}  // namespace

// ---------------------------------------------------------------------------------------
// Parser

// Every step of the descent returns its result or the failure that ends the parse. A failed
// step's failure is handed straight up as the caller's own:
//   TRY(expect(...));                  when only success matters,
//   TRY_LET(ExprPtr e, parse_expr());  when the value is used.
#define CEDAR_CAT_(a, b) a##b
#define CEDAR_CAT(a, b) CEDAR_CAT_(a, b)
// The if-with-initializer keeps the result alive only for the check. The macro ends without a
// semicolon, so the caller's own semicolon closes the return statement.
#define TRY(expr)                                \
  if (auto&& try_result_ = (expr); !try_result_) \
  return qv::unexpected(std::move(try_result_).error())
#define TRY_LET_(tmp, decl, expr)                          \
  auto tmp = (expr);                                       \
  if (!tmp) return qv::unexpected(std::move(tmp).error()); \
  decl = *std::move(tmp)
// __LINE__ gives each use its own temporary, so several TRY_LETs can share one scope. decl can be
// a new declaration or an existing lvalue such as lhs or p.principal_.
#define TRY_LET(decl, expr) TRY_LET_(CEDAR_CAT(try_value_, __LINE__), decl, expr)

class Parser {
 public:
  template <typename T>
  using Result = qv::Expected<T, Failure>;

  // src must outlive the parser, because token offsets and text() views index into it. peek and
  // next clamp to the last token, and at_end recognises the end by a kEof token there.
  Parser(std::string_view src, std::vector<Token> toks) : src_(src), toks_(std::move(toks)) {}

  bool at_end() const { return peek().kind == Tok::kEof; }
  std::size_t position() const { return peek().start; }

  // Reads one policy and leaves the cursor just after its ';'. p.text_ keeps the exact source from
  // the first annotation (or the effect) through the semicolon.
  Result<Policy> parse_policy() {
    Policy p;
    std::size_t start = peek().start;
    while (peek().kind == Tok::kAt) {
      // The '@' offset is kept so that a duplicate annotation is reported at its '@', not at its
      // name.
      std::size_t at = next().start;
      TRY_LET(Token key, expect(Tok::kIdent, "expected an annotation name after '@'"));
      // An annotation written without parentheses, such as @id, gets an empty value.
      std::string value;
      if (accept(Tok::kLParen)) {
        TRY_LET(Token s, expect(Tok::kStr, "expected a string as annotation value"));
        TRY_LET(value, string_of(s));
        TRY(expect(Tok::kRParen, "expected ')' after annotation value"));
      }
      std::string k(text(key));
      for (const auto& a : p.annotations_) {
        if (a.key == k) return failure_at(at, "duplicate annotation @" + k);
      }
      p.annotations_.push_back(Annotation{std::move(k), std::move(value)});
    }
    // The effect is lexed as an ordinary identifier and is told apart only by its text.
    TRY_LET(Token eff, expect(Tok::kIdent, "expected 'permit' or 'forbid'"));
    if (text(eff) == "permit") {
      p.effect_ = Effect::kPermit;
    } else if (text(eff) == "forbid") {
      p.effect_ = Effect::kForbid;
    } else {
      return failure_at(eff.start, "expected 'permit' or 'forbid'");
    }
    TRY(expect(Tok::kLParen, "expected '(' after the effect"));
    TRY_LET(p.principal_, parse_entity_scope("principal"));
    TRY(expect(Tok::kComma, "expected ',' after the principal constraint"));
    TRY_LET(p.action_, parse_action_scope());
    TRY(expect(Tok::kComma, "expected ',' after the action constraint"));
    TRY_LET(p.resource_, parse_entity_scope("resource"));
    accept(Tok::kComma);  // one trailing comma is allowed, as in the reference engine
    TRY(expect(Tok::kRParen, "expected ')' after the resource constraint"));
    // Any identifier after the scope starts a condition; any other token must be the closing ';'.
    while (peek().kind == Tok::kIdent) {
      const Token& kw = next();
      Condition c;
      if (text(kw) == "when") {
        c.is_when = true;
      } else if (text(kw) == "unless") {
        c.is_when = false;
      } else {
        return failure_at(kw.start, "expected 'when', 'unless' or ';'");
      }
      TRY(expect(Tok::kLBrace, "expected '{' after '" + std::string(text(kw)) + "'"));
      // Catches an empty `when {}` here, so it gets its own message instead of parse_expr's
      // generic 'expected an expression'.
      if (peek().kind == Tok::kRBrace) return failure_at(peek().start, "condition body is empty");
      TRY_LET(ExprPtr body, parse_expr());
      // Ownership moves from the unique ExprPtr into the shared pointer to const that the
      // Condition holds.
      c.expr = std::shared_ptr<const Expr>(body.release());
      TRY(expect(Tok::kRBrace, "expected '}' to close the condition"));
      p.conditions_.push_back(std::move(c));
    }
    TRY_LET(Token semi, expect(Tok::kSemi, "expected ';' at the end of the policy"));
    // semi.end is one past the ';', so the stored text includes the semicolon.
    p.text_ = std::string(src_.substr(start, semi.end - start));
    return p;
  }

  // Unlike parse_policy, requires every token to be consumed: for `x y`, the error points at y.
  Result<ExprPtr> parse_standalone_expression() {
    TRY_LET(ExprPtr e, parse_expr());
    if (!at_end()) return failure_at(peek().start, "unexpected text after the expression");
    return e;
  }

 private:
  // -- token helpers --------------------------------------------------------------------

  const Token& peek(std::size_t k = 0) const {
    // Lookahead past the end returns the last token instead of reading out of range.
    std::size_t i = pos_ + k;
    return i < toks_.size() ? toks_[i] : toks_.back();
  }
  const Token& next() {
    const Token& t = toks_[pos_];
    // The cursor never moves past the last token, so repeated next() calls at the end keep
    // returning it.
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool accept(Tok k) {
    if (peek().kind != k) return false;
    next();
    return true;
  }
  // Returns a copy of the consumed token. On a mismatch, the failure points at the start of the
  // unexpected token.
  Result<Token> expect(Tok k, std::string_view message) {
    if (peek().kind != k) return failure_at(peek().start, std::string(message));
    return next();
  }
  std::string_view text(const Token& t) const { return src_.substr(t.start, t.end - t.start); }
  bool is_kw(const Token& t, std::string_view kw) const {
    return t.kind == Tok::kIdent && text(t) == kw;
  }
  // Skips the quote on each side (start+1, length-2) and passes the body's own offset, so an
  // escape error points inside the string. The like parser calls unescape with true and a pattern
  // output instead.
  Result<std::string> string_of(const Token& t) const {
    std::string out;
    TRY(unescape(src_.substr(t.start + 1, t.end - t.start - 2), t.start + 1, false, &out, nullptr));
    return out;
  }
  // Rejects reserved words such as if or has in identifier positions, naming the role through
  // `what`; on success, returns an owned copy of the text.
  Result<std::string> ident(const Token& t, std::string_view what) const {
    std::string_view s = text(t);
    if (is_reserved(s)) {
      // Appended in place: g++ 12 misreads "literal" + std::string&& at -O3 as overlapping.
      std::string message = "'";
      message.append(s).append("' is reserved and cannot be ").append(what);
      return failure_at(t.start, std::move(message));
    }
    return std::string(s);
  }

  // -- scope ------------------------------------------------------------------------------

  // Path '::' STR, for entity literals in the scope.
  Result<EntityUID> parse_entity_literal() {
    // After each '::', a string ends the entity and anything else must be another path segment.
    // For example, A::B::"x" gives type A::B and id x.
    TRY_LET(Token first, expect(Tok::kIdent, "expected an entity such as Type::\"id\""));
    TRY_LET(std::string type, ident(first, "used in an entity type"));
    while (true) {
      TRY(expect(Tok::kColonColon, "expected '::' in an entity"));
      if (peek().kind == Tok::kStr) break;
      TRY_LET(Token part, expect(Tok::kIdent, "expected an entity such as Type::\"id\""));
      TRY_LET(std::string name, ident(part, "used in an entity type"));
      type += "::";
      type += name;
    }
    // next() here is the string token on which the loop stopped.
    TRY_LET(std::string id, string_of(next()));
    return EntityUID(std::move(type), std::move(id));
  }

  // Consumes '::' only when an identifier follows, so a trailing '::' is left to the caller.
  Result<std::string> parse_path(std::string_view what) {
    TRY_LET(Token first, expect(Tok::kIdent, "expected an entity type"));
    TRY_LET(std::string path, ident(first, what));
    while (peek().kind == Tok::kColonColon && peek(1).kind == Tok::kIdent) {
      next();
      TRY_LET(std::string part, ident(next(), what));
      path += "::";
      path += part;
    }
    return path;
  }

  // text(t).substr(1) drops the slot's first character, so that ?principal matches var "principal"
  // and ?resource in the principal position is refused.
  Result<void> scope_target(EntityScope& s, std::string_view var) {
    if (peek().kind == Tok::kSlot) {
      const Token& t = next();
      if (text(t).substr(1) != var) {
        return failure_at(t.start,
                          "the " + std::string(var) + " constraint must use ?" + std::string(var));
      }
      s.slot = true;
    } else {
      TRY_LET(s.entity, parse_entity_literal());
    }
    return {};
  }

  // A bare variable with no operator returns s default-constructed. With `is`, the path is read
  // first, and an optional `in` turns kIs into kIsIn with its own target.
  Result<EntityScope> parse_entity_scope(std::string_view var) {
    TRY_LET(Token v, expect(Tok::kIdent, "expected '" + std::string(var) + "'"));
    if (text(v) != var) return failure_at(v.start, "expected '" + std::string(var) + "'");
    EntityScope s;
    if (accept(Tok::kEqEq)) {
      s.op = EntityScope::Op::kEq;
      TRY(scope_target(s, var));
    } else if (is_kw(peek(), "is")) {
      next();
      TRY_LET(s.type, parse_path("used as an entity type"));
      s.op = EntityScope::Op::kIs;
      if (is_kw(peek(), "in")) {
        next();
        s.op = EntityScope::Op::kIsIn;
        TRY(scope_target(s, var));
      }
    } else if (is_kw(peek(), "in")) {
      next();
      s.op = EntityScope::Op::kIn;
      TRY(scope_target(s, var));
    }
    return s;
  }

  // Accepts type Action or a namespaced ...::Action. The size > 8 test requires something before
  // the 8-character "::Action": NS::Action (10 chars) passes, ::Action alone does not.
  Result<EntityUID> action_entity() {
    if (peek().kind == Tok::kSlot) {
      return failure_at(peek().start, "the action constraint cannot use a template slot");
    }
    std::size_t at = peek().start;
    TRY_LET(EntityUID uid, parse_entity_literal());
    std::string_view type = uid.type();
    if (!(type == "Action" || (type.size() > 8 && type.substr(type.size() - 8) == "::Action"))) {
      return failure_at(
          at, "the action constraint needs an entity of type Action, found " + uid.to_string());
    }
    return uid;
  }

  Result<ActionScope> parse_action_scope() {
    TRY_LET(Token v, expect(Tok::kIdent, "expected 'action'"));
    if (text(v) != "action") return failure_at(v.start, "expected 'action'");
    ActionScope s;
    if (accept(Tok::kEqEq)) {
      s.op = ActionScope::Op::kEq;
      TRY_LET(EntityUID uid, action_entity());
      s.entities.push_back(std::move(uid));
    } else if (is_kw(peek(), "in")) {
      next();
      s.op = ActionScope::Op::kIn;
      // `action in []` is accepted with no entities, and list records the bracket form even when
      // it holds one element.
      if (accept(Tok::kLBracket)) {
        s.list = true;
        if (!accept(Tok::kRBracket)) {
          do {
            TRY_LET(EntityUID uid, action_entity());
            s.entities.push_back(std::move(uid));
          } while (accept(Tok::kComma) && peek().kind != Tok::kRBracket);
          TRY(expect(Tok::kRBracket, "expected ']' to close the action list"));
        }
      } else {
        TRY_LET(EntityUID uid, action_entity());
        s.entities.push_back(std::move(uid));
      }
    } else if (is_kw(peek(), "is")) {
      // With no operator, the action scope stays default-constructed and the caller's ',' check
      // handles what follows.
      return failure_at(peek().start, "the action constraint cannot use 'is'");
    }
    return s;
  }

  // -- expressions ------------------------------------------------------------------------

  // One level of nesting for the guard's lifetime; the caller refuses the text when it is
  // too_deep().
  struct NestGuard {
    // The count rises on construction and falls on destruction, so every early return from a
    // guarded parse restores it.
    explicit NestGuard(Parser& p) : p_(p) { ++p_.nesting_; }
    ~NestGuard() { --p_.nesting_; }
    NestGuard(const NestGuard&) = delete;
    NestGuard& operator=(const NestGuard&) = delete;
    // Checked after the increment, so the 201st simultaneous level is the first one refused.
    bool too_deep() const { return p_.nesting_ > kMaxNesting; }
    Parser& p_;
  };
  qv::Unexpected<Failure> nested_too_deeply() const {
    return failure_at(peek().start, "expression nested too deeply");
  }

  ExprPtr node(ExprKind kind, uint32_t offset) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->offset = offset;
    return e;
  }

  // Tracks tree depth so that evaluation recursion stays bounded.
  Result<ExprPtr> checked(ExprPtr e) {
    // Height is one more than the tallest child: children of heights 2 and 1 give 3. Nodes from
    // literal() and kVar do not pass through here.
    uint32_t d = 0;
    for (const auto& k : e->kids) d = std::max(d, k->depth);
    e->depth = d + 1;
    if (e->depth > kMaxDepth) return failure_at(e->offset, "expression nested too deeply");
    return e;
  }

  Result<ExprPtr> unary_node(ExprKind kind, uint32_t offset, ExprPtr a) {
    auto e = node(kind, offset);
    e->kids.push_back(std::move(a));
    return checked(std::move(e));
  }
  Result<ExprPtr> binary_node(ExprKind kind, uint32_t offset, ExprPtr a, ExprPtr b) {
    auto e = node(kind, offset);
    e->kids.push_back(std::move(a));
    e->kids.push_back(std::move(b));
    return checked(std::move(e));
  }
  ExprPtr literal(Value v, uint32_t offset) {
    auto e = node(ExprKind::kLit, offset);
    e->lit = std::move(v);
    return e;
  }

  // Each call counts as one nesting level, so parentheses and chained ifs count against
  // kMaxNesting. All three branches of an if are full expressions, so an if can appear in then or
  // else without parentheses.
  Result<ExprPtr> parse_expr() {
    NestGuard guard(*this);
    if (guard.too_deep()) return nested_too_deeply();
    if (is_kw(peek(), "if")) {
      uint32_t at = next().start;
      TRY_LET(ExprPtr c, parse_expr());
      if (!is_kw(peek(), "then")) return failure_at(peek().start, "expected 'then'");
      next();
      TRY_LET(ExprPtr t, parse_expr());
      if (!is_kw(peek(), "else")) return failure_at(peek().start, "expected 'else'");
      next();
      TRY_LET(ExprPtr f, parse_expr());
      auto e = node(ExprKind::kIf, at);
      e->kids.push_back(std::move(c));
      e->kids.push_back(std::move(t));
      e->kids.push_back(std::move(f));
      return checked(std::move(e));
    }
    return parse_or();
  }

  // Left-associative: a || b || c builds Or(Or(a, b), c), with each node at its operator's offset.
  Result<ExprPtr> parse_or() {
    TRY_LET(ExprPtr lhs, parse_and());
    while (peek().kind == Tok::kOrOr) {
      uint32_t at = next().start;
      TRY_LET(ExprPtr rhs, parse_and());
      TRY_LET(lhs, binary_node(ExprKind::kOr, at, std::move(lhs), std::move(rhs)));
    }
    return lhs;
  }

  Result<ExprPtr> parse_and() {
    TRY_LET(ExprPtr lhs, parse_relation());
    while (peek().kind == Tok::kAndAnd) {
      uint32_t at = next().start;
      TRY_LET(ExprPtr rhs, parse_relation());
      TRY_LET(lhs, binary_node(ExprKind::kAnd, at, std::move(lhs), std::move(rhs)));
    }
    return lhs;
  }

  // Relations are non-associative: `a < b < c` and `a has b == c` need parentheses.
  Result<ExprPtr> parse_relation() {
    // Accepts only one relation: if a second comparison operator or relational keyword follows it,
    // the text is refused.
    TRY_LET(ExprPtr e, parse_relation_inner());
    const Token& t = peek();
    bool relop = t.kind == Tok::kEqEq || t.kind == Tok::kNotEq || t.kind == Tok::kLt ||
                 t.kind == Tok::kLe || t.kind == Tok::kGt || t.kind == Tok::kGe;
    if (relop || is_kw(t, "in") || is_kw(t, "has") || is_kw(t, "like") || is_kw(t, "is")) {
      return failure_at(t.start, "comparisons cannot be chained; add parentheses");
    }
    return e;
  }

  // `lhs op rhs` for a comparison whose operator was just consumed.
  Result<ExprPtr> comparison(ExprKind kind, uint32_t at, ExprPtr lhs) {
    // The right side is read with parse_add, so it can never itself be a relation.
    TRY_LET(ExprPtr rhs, parse_add());
    return binary_node(kind, at, std::move(lhs), std::move(rhs));
  }

  Result<ExprPtr> parse_relation_inner() {
    TRY_LET(ExprPtr lhs, parse_add());
    const Token& t = peek();
    uint32_t at = t.start;
    switch (t.kind) {
      case Tok::kEqEq:
        next();
        return comparison(ExprKind::kEq, at, std::move(lhs));
      case Tok::kNotEq: {
        next();
        // a != b is built as Not(Eq(a, b)), with both nodes at the '!=' offset.
        TRY_LET(ExprPtr eq, comparison(ExprKind::kEq, at, std::move(lhs)));
        return unary_node(ExprKind::kNot, at, std::move(eq));
      }
      case Tok::kLt:
        next();
        return comparison(ExprKind::kLt, at, std::move(lhs));
      case Tok::kLe:
        next();
        return comparison(ExprKind::kLe, at, std::move(lhs));
      case Tok::kGt:
        next();
        return comparison(ExprKind::kGt, at, std::move(lhs));
      case Tok::kGe:
        next();
        return comparison(ExprKind::kGe, at, std::move(lhs));
      default:
        break;
    }
    // Any other non-identifier token ends the relation and returns the operand unchanged.
    if (t.kind != Tok::kIdent) return lhs;
    std::string_view kw = text(t);
    if (kw == "in") {
      next();
      return comparison(ExprKind::kIn, at, std::move(lhs));
    }
    if (kw == "has") {
      next();
      return parse_has(std::move(lhs), at);
    }
    if (kw == "like") {
      next();
      TRY_LET(Token s, expect(Tok::kStr, "expected a string pattern after 'like'"));
      auto e = node(ExprKind::kLike, at);
      // The pattern is unescaped straight into the node, with s.start+1 again placing any escape
      // error inside the string.
      TRY(unescape(src_.substr(s.start + 1, s.end - s.start - 2), s.start + 1, true, nullptr,
                   &e->pattern));
      e->kids.push_back(std::move(lhs));
      return checked(std::move(e));
    }
    if (kw == "is") {
      next();
      TRY_LET(std::string type, parse_path("used as an entity type"));
      ExprPtr copy;
      bool with_in = is_kw(peek(), "in");
      // `x is T in y` becomes (x is T) && (x in y). lhs is cloned before it moves into the is
      // node, so the in test gets its own copy of x.
      if (with_in) copy = lhs->clone();
      auto is_node = node(ExprKind::kIs, at);
      is_node->name = std::move(type);
      is_node->kids.push_back(std::move(lhs));
      TRY_LET(ExprPtr is, checked(std::move(is_node)));
      if (!with_in) return is;
      // The in comparison takes the offset of the 'in' token, and the And node takes the offset of
      // 'is'.
      uint32_t in_at = next().start;
      TRY_LET(ExprPtr in, comparison(ExprKind::kIn, in_at, std::move(copy)));
      return binary_node(ExprKind::kAnd, at, std::move(is), std::move(in));
    }
    return lhs;
  }

  // `e has a`, `e has "a"`, and `e has a.b.c`, the last meaning
  // `e has a && e.a has b && e.a.b has c`.
  Result<ExprPtr> parse_has(ExprPtr lhs, uint32_t at) {
    // The quoted form allows a single name only. The dotted form expands, so e has a.b becomes
    // And(Has(e, a), Has(GetAttr(e, a), b)), with every node at the 'has' offset.
    std::vector<std::string> path;
    if (peek().kind == Tok::kStr) {
      TRY_LET(std::string name, string_of(next()));
      path.push_back(std::move(name));
    } else {
      TRY_LET(Token first, expect(Tok::kIdent, "expected an attribute name after 'has'"));
      TRY_LET(std::string name, ident(first, "used as an attribute name"));
      path.push_back(std::move(name));
      while (peek().kind == Tok::kDot) {
        next();
        TRY_LET(Token part, expect(Tok::kIdent, "expected an attribute name after '.'"));
        TRY_LET(std::string part_name, ident(part, "used as an attribute name"));
        path.push_back(std::move(part_name));
      }
      if (peek().kind == Tok::kLParen) {
        return failure_at(peek().start, "a method call cannot follow 'has'");
      }
    }
    ExprPtr result;
    ExprPtr base = std::move(lhs);
    for (std::size_t i = 0; i < path.size(); ++i) {
      bool last = i + 1 == path.size();
      auto has = node(ExprKind::kHasAttr, at);
      has->name = path[i];
      // Each non-final step clones base, because base is still needed to build the GetAttr for the
      // next step; only the last step takes base itself.
      has->kids.push_back(last ? std::move(base) : base->clone());
      TRY_LET(ExprPtr h, checked(std::move(has)));
      if (result) {
        TRY_LET(result, binary_node(ExprKind::kAnd, at, std::move(result), std::move(h)));
      } else {
        result = std::move(h);
      }
      if (!last) {
        auto get = node(ExprKind::kGetAttr, at);
        get->name = path[i];
        get->kids.push_back(std::move(base));
        TRY_LET(base, checked(std::move(get)));
      }
    }
    return result;
  }

  Result<ExprPtr> parse_add() {
    TRY_LET(ExprPtr lhs, parse_mult());
    while (peek().kind == Tok::kPlus || peek().kind == Tok::kMinus) {
      // op refers into toks_, which parsing never modifies, so op.start is still valid after
      // parse_mult has moved the cursor.
      const Token& op = next();
      ExprKind k = op.kind == Tok::kPlus ? ExprKind::kAdd : ExprKind::kSub;
      TRY_LET(ExprPtr rhs, parse_mult());
      TRY_LET(lhs, binary_node(k, op.start, std::move(lhs), std::move(rhs)));
    }
    return lhs;
  }

  Result<ExprPtr> parse_mult() {
    TRY_LET(ExprPtr lhs, parse_unary());
    while (peek().kind == Tok::kStar) {
      uint32_t at = next().start;
      TRY_LET(ExprPtr rhs, parse_unary());
      TRY_LET(lhs, binary_node(ExprKind::kMul, at, std::move(lhs), std::move(rhs)));
    }
    return lhs;
  }

  // Accepts up to four identical prefix operators. For --5: count is 2, the last '-' joins the
  // literal to make -5, count drops to 1, and the result is Neg(Lit(-5)).
  Result<ExprPtr> parse_unary() {
    Tok op = peek().kind;
    if (op != Tok::kBang && op != Tok::kMinus) return parse_member();
    uint32_t at = peek().start;
    int count = 0;
    while (peek().kind == op) {
      next();
      // The fifth operator fails, and the error points at the token after it.
      if (++count > 4) {
        return failure_at(peek().start, "too many unary operators in a row (at most four)");
      }
    }
    if (peek().kind == Tok::kBang || peek().kind == Tok::kMinus) {
      return failure_at(peek().start, "'!' and '-' cannot be mixed without parentheses");
    }
    ExprPtr operand;
    // No folding when '.' or '[' follows, so -5.foo stays Neg applied to 5.foo rather than a
    // member of -5.
    if (op == Tok::kMinus && peek().kind == Tok::kInt && peek(1).kind != Tok::kDot &&
        peek(1).kind != Tok::kLBracket) {
      // The last '-' belongs to the literal, which is how -9223372036854775808 is written.
      const Token& lit = next();
      TRY_LET(int64_t v, parse_int(lit, true));
      // The folded literal takes the offset of the first '-', not that of the digits.
      operand = literal(Value(v), at);
      --count;
    } else {
      TRY_LET(operand, parse_member());
    }
    ExprKind k = op == Tok::kBang ? ExprKind::kNot : ExprKind::kNeg;
    for (int i = 0; i < count; ++i) {
      TRY_LET(operand, unary_node(k, at, std::move(operand)));
    }
    return operand;
  }

  // Treats each character of the token as a decimal digit and accumulates in uint64 up to kLimit =
  // 2^63. Only a negative literal may reach kLimit, so 9223372036854775808 alone is out of range,
  // while with a '-' it becomes INT64_MIN.
  Result<int64_t> parse_int(const Token& t, bool negative) const {
    uint64_t v = 0;
    constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
    for (char c : text(t)) {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Keeps v*10+d <= kLimit. With v = 922337203685477580, the digit 8 gives (kLimit-8)/10 = v
      // and passes, reaching kLimit. The digit 9 gives v-1 and fails.
      if (v > (kLimit - d) / 10) return failure_at(t.start, "integer literal is out of range");
      v = v * 10 + d;
    }
    if (negative) {
      // kLimit itself does not fit in int64_t, so it maps directly to the minimum instead of being
      // negated.
      return v == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    }
    if (v == kLimit) return failure_at(t.start, "integer literal is out of range");
    return static_cast<int64_t>(v);
  }

  // Comma-separated expressions up to `close`, which is consumed; one trailing comma is
  // allowed (`[1, 2,]`, `f(x,)`), as in the reference engine, but not a lone one (`[,]`).
  Result<std::vector<ExprPtr>> parse_args(Tok close, std::string_view what) {
    std::vector<ExprPtr> args;
    if (accept(close)) return args;
    do {
      TRY_LET(ExprPtr arg, parse_expr());
      args.push_back(std::move(arg));
    } while (accept(Tok::kComma) && peek().kind != close);
    TRY(expect(close, what));
    return args;
  }

  // Applies postfix .name, .name(args) and ["key"] repeatedly, each wrapping the current e, so
  // a.b["c"].d() nests from left to right.
  Result<ExprPtr> parse_member() {
    TRY_LET(ExprPtr e, parse_primary());
    while (true) {
      if (peek().kind == Tok::kDot) {
        next();
        TRY_LET(Token name_tok,
                expect(Tok::kIdent, "expected an attribute or method name after '.'"));
        TRY_LET(std::string name, ident(name_tok, "used as an attribute name"));
        // A name directly followed by '(' is a method call; without it, the name is an attribute
        // access.
        if (peek().kind == Tok::kLParen) {
          next();
          TRY_LET(auto args, parse_args(Tok::kRParen, "expected ')' to close the argument list"));
          TRY_LET(e, method_call(std::move(e), name, name_tok.start, std::move(args)));
        } else {
          auto g = node(ExprKind::kGetAttr, name_tok.start);
          g->name = std::move(name);
          g->kids.push_back(std::move(e));
          TRY_LET(e, checked(std::move(g)));
        }
      } else if (peek().kind == Tok::kLBracket) {
        uint32_t at = next().start;
        // Only a string literal may appear between the brackets, so a[x] is refused.
        TRY_LET(Token s, expect(Tok::kStr, "expected a string literal inside '[...]'"));
        TRY(expect(Tok::kRBracket, "expected ']'"));
        auto g = node(ExprKind::kGetAttr, at);
        TRY_LET(g->name, string_of(s));
        g->kids.push_back(std::move(e));
        TRY_LET(e, checked(std::move(g)));
      } else {
        return e;
      }
    }
  }

  // Checks built-in methods first, with exact arity; otherwise the name must be a method-style
  // extension function, whose argument count is not checked here. The receiver always becomes
  // kids[0].
  Result<ExprPtr> method_call(ExprPtr recv, const std::string& name, uint32_t at,
                              std::vector<ExprPtr> args) {
    struct Builtin {
      std::string_view name;
      ExprKind kind;
      std::size_t arity;
    };
    static constexpr std::array<Builtin, 6> kBuiltins = {{
        {"contains", ExprKind::kContains, 1},
        {"containsAll", ExprKind::kContainsAll, 1},
        {"containsAny", ExprKind::kContainsAny, 1},
        {"isEmpty", ExprKind::kIsEmpty, 0},
        {"getTag", ExprKind::kGetTag, 1},
        {"hasTag", ExprKind::kHasTag, 1},
    }};
    for (const auto& b : kBuiltins) {
      if (b.name != name) continue;
      if (args.size() != b.arity) {
        return failure_at(at, "method " + name + " takes " + std::to_string(b.arity) +
                                  " argument(s), got " + std::to_string(args.size()));
      }
      auto e = node(b.kind, at);
      e->kids.push_back(std::move(recv));
      for (auto& a : args) e->kids.push_back(std::move(a));
      return checked(std::move(e));
    }
    const ExtInfo* info = find_ext(name);
    if (info == nullptr) return failure_at(at, "unknown method " + name);
    if (!info->method) return failure_at(at, name + " is a function, call it as " + name + "(...)");
    auto e = node(ExprKind::kExtCall, at);
    e->fn = info->fn;
    e->kids.push_back(std::move(recv));
    for (auto& a : args) e->kids.push_back(std::move(a));
    return checked(std::move(e));
  }

  Result<ExprPtr> parse_primary() {
    // t refers into toks_, so it stays valid after next() moves the cursor.
    const Token& t = peek();
    switch (t.kind) {
      case Tok::kInt: {
        next();
        TRY_LET(int64_t v, parse_int(t, false));
        return literal(Value(v), t.start);
      }
      case Tok::kStr: {
        next();
        TRY_LET(std::string s, string_of(t));
        return literal(Value(std::move(s)), t.start);
      }
      // Parentheses add no node; they only reset precedence and count one level through
      // parse_expr.
      case Tok::kLParen: {
        next();
        TRY_LET(ExprPtr e, parse_expr());
        TRY(expect(Tok::kRParen, "expected ')'"));
        return e;
      }
      case Tok::kLBracket: {
        // A set counts one nesting level of its own in addition to each element's parse_expr. The
        // depth check runs before folding, so even a constant set is bounded.
        NestGuard guard(*this);
        if (guard.too_deep()) return nested_too_deeply();
        next();
        auto e = node(ExprKind::kSet, t.start);
        TRY_LET(e->kids, parse_args(Tok::kRBracket, "expected ']' to close the set"));
        TRY_LET(ExprPtr set, checked(std::move(e)));
        return fold_set(std::move(set));
      }
      case Tok::kLBrace:
        return parse_record();
      case Tok::kSlot:
        return failure_at(t.start, "template slots may only appear in the policy scope");
      case Tok::kIdent:
        return parse_name();
      default:
        return failure_at(t.start, "expected an expression");
    }
  }

  // Keys are stored in e->keys, parallel to e->kids: entry i of each describes the same field,
  // which fold_record relies on.
  Result<ExprPtr> parse_record() {
    NestGuard guard(*this);
    if (guard.too_deep()) return nested_too_deeply();
    uint32_t at = next().start;
    auto e = node(ExprKind::kRecord, at);
    if (!accept(Tok::kRBrace)) {
      do {
        const Token& k = peek();
        std::string key;
        if (k.kind == Tok::kStr) {
          TRY_LET(key, string_of(next()));
        } else if (k.kind == Tok::kIdent) {
          TRY_LET(key, ident(next(), "used as a record key"));
        } else {
          return failure_at(k.start, "expected a record key (identifier or string)");
        }
        // A quoted and a bare key compare by their final text, so {a: 1, "a": 2} is refused at the
        // second key.
        for (const auto& existing : e->keys) {
          if (existing == key) return failure_at(k.start, "duplicate record key \"" + key + "\"");
        }
        TRY(expect(Tok::kColon, "expected ':' after the record key"));
        e->keys.push_back(std::move(key));
        TRY_LET(ExprPtr value, parse_expr());
        e->kids.push_back(std::move(value));
      } while (accept(Tok::kComma) && peek().kind != Tok::kRBrace);  // `{a: 1,}` is allowed
      TRY(expect(Tok::kRBrace, "expected '}' to close the record"));
    }
    TRY_LET(ExprPtr record, checked(std::move(e)));
    return fold_record(std::move(record));
  }

  // The first token is consumed before it is classified, and it may begin a boolean literal, an
  // entity literal, a function call or one of the four variables.
  Result<ExprPtr> parse_name() {
    const Token& first = next();
    std::string_view s = text(first);
    if (s == "true") return literal(Value(true), first.start);
    if (s == "false") return literal(Value(false), first.start);
    // Only reached where an operand is expected, as in 1 + if ...; parse_expr already handles a
    // leading if.
    if (s == "if") {
      return failure_at(first.start, "an if-expression here must be put in parentheses");
    }
    TRY_LET(std::string path, ident(first, "used as a name"));
    bool single = true;
    while (peek().kind == Tok::kColonColon) {
      next();
      // The first '::' followed by a string ends the name as an entity literal, so A::B::"x" has
      // type A::B.
      if (peek().kind == Tok::kStr) {
        const Token& id_tok = next();
        TRY_LET(std::string id, string_of(id_tok));
        return literal(Value(EntityUID(std::move(path), std::move(id))), first.start);
      }
      TRY_LET(Token part, expect(Tok::kIdent, "expected a name or a string after '::'"));
      TRY_LET(std::string part_name, ident(part, "used as a name"));
      path += "::";
      path += part_name;
      single = false;
    }
    if (peek().kind == Tok::kLParen) {
      next();
      TRY_LET(auto args, parse_args(Tok::kRParen, "expected ')' to close the argument list"));
      // Only single-segment names can be extension functions, so NS::decimal(...) is reported as
      // unknown.
      const ExtInfo* info = single ? find_ext(path) : nullptr;
      if (info == nullptr) return failure_at(first.start, "unknown function " + path);
      if (info->method) {
        return failure_at(first.start, path + " is a method, call it as <value>." + path + "(...)");
      }
      // decimal("1.5") becomes a literal here. A non-literal argument, more than one argument, or
      // a string the ext parser refuses leaves a kExtCall node instead.
      if (args.size() == 1 && args[0]->kind == ExprKind::kLit &&
          args[0]->lit.is(ValueKind::kString)) {
        if (auto v = fold_constructor(info->fn, args[0]->lit.as_string())) {
          return literal(std::move(*v), first.start);
        }
      }
      auto e = node(ExprKind::kExtCall, first.start);
      e->fn = info->fn;
      e->kids = std::move(args);
      return checked(std::move(e));
    }
    // Variables are single names. Any other name that is neither called nor an entity literal is
    // refused.
    if (single) {
      if (auto v = var_of(path)) {
        auto e = node(ExprKind::kVar, first.start);
        e->var = *v;
        return e;
      }
    }
    return failure_at(first.start,
                      "unknown name " + path + "; expected a variable, an entity or a call");
  }

  // Sets and records made only of literals become literals themselves.
  ExprPtr fold_set(ExprPtr e) {
    std::vector<Value> vals;
    vals.reserve(e->kids.size());
    for (const auto& k : e->kids) {
      if (k->kind != ExprKind::kLit) return e;
      vals.push_back(k->lit);
    }
    return literal(Value(Set(std::move(vals))), e->offset);
  }

  // Keys were already checked for duplicates in parse_record, so each field name here is distinct.
  ExprPtr fold_record(ExprPtr e) {
    std::vector<Record::Field> fields;
    for (std::size_t i = 0; i < e->kids.size(); ++i) {
      if (e->kids[i]->kind != ExprKind::kLit) return e;
      fields.emplace_back(e->keys[i], e->kids[i]->lit);
    }
    return literal(Value(Record(std::move(fields))), e->offset);
  }

  std::string_view src_;
  std::vector<Token> toks_;
  // Index of the current token; it only moves forward, and only through next().
  std::size_t pos_ = 0;
  // Current count of open expression levels, changed only by NestGuard.
  int nesting_ = 0;
};

#undef TRY_LET
#undef TRY_LET_
#undef TRY
#undef CEDAR_CAT
#undef CEDAR_CAT_

// ---------------------------------------------------------------------------------------
// Entry points

qv::Expected<std::vector<Policy>, ParseError> parse_policies(std::string_view text) {
  // A lexer failure is converted into a ParseError just as a parser failure is.
  auto toks = lex(text);
  if (!toks) return qv::unexpected(to_error(text, toks.error()));
  Parser p(text, std::move(*toks));
  std::vector<Policy> out;
  while (!p.at_end()) {
    auto pol = p.parse_policy();
    if (!pol) return qv::unexpected(to_error(text, pol.error()));
    // Ids are assigned by position, so the policies are named policy0, policy1 and so on.
    out.push_back(pol->with_id(PolicyId("policy" + std::to_string(out.size()))));
  }
  return out;
}

qv::Expected<Policy, ParseError> parse_policy(std::string_view text, PolicyId id) {
  auto toks = lex(text);
  if (!toks) return qv::unexpected(to_error(text, toks.error()));
  Parser p(text, std::move(*toks));
  // Text with no tokens is refused rather than returned as an empty policy.
  if (p.at_end()) return qv::unexpected(ParseError{"no policy in the text", locate(text, 0)});
  auto pol = p.parse_policy();
  if (!pol) return qv::unexpected(to_error(text, pol.error()));
  // Anything after the first policy's ';' is refused, and the error points at the first extra
  // token.
  if (!p.at_end()) {
    return qv::unexpected(
        ParseError{"expected exactly one policy, found more", locate(text, p.position())});
  }
  // Checked only after a successful parse, so a template is refused only when it is otherwise well
  // formed.
  if (pol->is_template()) {
    return qv::unexpected(
        ParseError{"this is a template (it uses ?principal or ?resource), "
                   "not a static policy",
                   locate(text, 0)});
  }
  return pol->with_id(std::move(id));
}

qv::Expected<PolicySet, ParseError> parse_policy_set(std::string_view text) {
  auto policies = parse_policies(text);
  if (!policies) return qv::unexpected(policies.error());
  PolicySet set;
  for (auto& p : *policies) {
    auto added = p.is_template() ? set.add_template(std::move(p)) : set.add(std::move(p));
    // A failure from the set carries no offset, so it is reported at the start of the text.
    if (!added) return qv::unexpected(ParseError{std::move(added).error(), locate(text, 0)});
  }
  return set;
}

qv::Expected<std::shared_ptr<const Expr>, ParseError> parse_expression(std::string_view text) {
  auto toks = lex(text);
  if (!toks) return qv::unexpected(to_error(text, toks.error()));
  Parser p(text, std::move(*toks));
  auto e = p.parse_standalone_expression();
  if (!e) return qv::unexpected(to_error(text, e.error()));
  // Ownership moves from the unique tree into a shared pointer to const.
  return std::shared_ptr<const Expr>(std::move(*e).release());
}

// Checks the string directly, without the lexer, so no whitespace is allowed. A::B passes; A::
// fails at offset 3 on its empty last part; A:B fails at offset 1.
qv::Expected<std::string, ParseError> parse_entity_type_name(std::string_view text) {
  if (text.empty())
    return qv::unexpected(ParseError{"expected an entity type name", locate(text, 0)});
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < text.size() && is_ident_char(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    if (part.empty() || !is_ident_start(part[0])) {
      return qv::unexpected(ParseError{"expected an identifier", locate(text, start)});
    }
    if (is_reserved(part)) {
      return qv::unexpected(ParseError{
          "`" + std::string(part) + "` is a reserved word and cannot name an entity type",
          locate(text, start)});
    }
    // On success, returns the original text unchanged.
    if (end == text.size()) return std::string(text);
    if (text.substr(end, 2) != "::") {
      return qv::unexpected(
          ParseError{"unexpected character in an entity type name", locate(text, end)});
    }
    start = end + 2;
  }
}

}  // namespace cedar
