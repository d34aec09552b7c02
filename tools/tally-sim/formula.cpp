/*
 * Parses filter text by recursive descent into a tree of nodes and evaluates that tree against two
 * name lookups. OR binds loosest, then AND, then NOT, parentheses and comparisons; a parser method
 * that fails returns null, which its callers pass up until Parse gives nullopt. Field and variable
 * names are not checked while parsing: they go to the lookups when evaluation reaches their
 * comparison. The finished tree is const and shared between copies of a Formula.
 */
#include "formula.h"

#include "base/unicode.h"
#include "dates.h"
#include "util.h"

namespace lr::sim {

// kOr and kAnd have two or more kids, kNot has one, kEq and kNe have two operands, and the last
// three kinds are leaves. Eval indexes kids on that promise.
struct Formula::Node {
  enum Kind { kOr, kAnd, kNot, kEq, kNe, kField, kVar, kLiteral } kind;
  std::string value;  // field or variable name, or literal text
  std::vector<std::shared_ptr<const Node>> kids;
};

namespace {

using NodePtr = std::shared_ptr<const Formula::Node>;
using Node = Formula::Node;

// Dots, hyphens and the bytes of non-ASCII UTF-8 belong to words, so 2024-04-01 is one bare word
// and OR-2 is not the keyword OR.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  NodePtr ParseAll() {
    NodePtr n = Or();
    SkipSpace();
    // Text left over after an expression fails the whole formula: "$A = x y" gives null.
    return n && pos_ == s_.size() ? n : nullptr;
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  // Accepts a keyword (case-insensitive) standing as a whole word.
  bool Keyword(std::string_view word) {
    SkipSpace();
    if (s_.size() - pos_ < word.size() || !EqualFold(s_.substr(pos_, word.size()), word))
      return false;
    const size_t end = pos_ + word.size();
    if (end < s_.size() && IsWordChar(s_[end])) return false;
    pos_ = end;
    return true;
  }

  bool Symbol(std::string_view sym) {
    SkipSpace();
    if (s_.substr(pos_, sym.size()) != sym) return false;
    pos_ += sym.size();
    return true;
  }

  std::string Word() {
    const size_t start = pos_;
    while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  static NodePtr Make(Node::Kind kind, std::string value, std::vector<NodePtr> kids = {}) {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->value = std::move(value);
    n->kids = std::move(kids);
    return n;
  }

  // Joins operands of OR into one flat node and returns a lone operand as it is. A missing operand
  // leaves null at the back, which ends the loop and fails the parse.
  NodePtr Or() {
    std::vector<NodePtr> kids{And()};
    while (kids.back() && Keyword("OR")) kids.push_back(And());
    if (!kids.back()) return nullptr;
    return kids.size() == 1 ? kids[0] : Make(Node::kOr, "", std::move(kids));
  }

  NodePtr And() {
    std::vector<NodePtr> kids{Factor()};
    while (kids.back() && Keyword("AND")) kids.push_back(Factor());
    if (!kids.back()) return nullptr;
    return kids.size() == 1 ? kids[0] : Make(Node::kAnd, "", std::move(kids));
  }

  NodePtr Factor() {
    // Each nested parenthesis or NOT adds a level and the 65th fails, which limits the depth of
    // the tree that Eval walks. depth_ is not lowered on this path because a null ends the whole
    // parse.
    if (++depth_ > 64) return nullptr;
    NodePtr result;
    if (Keyword("NOT")) {
      // NOT takes the next factor alone: NOT $A = x AND $B = y negates the first comparison and
      // not the second.
      NodePtr inner = Factor();
      if (inner) result = Make(Node::kNot, "", {inner});
    } else if (Symbol("(")) {
      NodePtr inner = Or();
      if (inner && Symbol(")")) result = inner;
    } else {
      result = Comparison();
    }
    --depth_;
    return result;
  }

  NodePtr Comparison() {
    NodePtr lhs = Operand();
    if (!lhs) return nullptr;
    Node::Kind op;
    if (Symbol("!=") || Symbol("<>")) {
      op = Node::kNe;
    } else if (Symbol("=")) {
      op = Node::kEq;
    } else {
      return nullptr;
    }
    NodePtr rhs = Operand();
    if (!rhs) return nullptr;
    return Make(op, "", {lhs, rhs});
  }

  NodePtr Operand() {
    SkipSpace();
    if (pos_ >= s_.size()) return nullptr;
    // Tested before the single $, which would match its first character. The function's name must
    // be present but is then dropped.
    if (s_.substr(pos_, 2) == "$$") {  // a function of one argument: its argument
      pos_ += 2;
      if (Word().empty() || !Symbol(":")) return nullptr;
      return Operand();
    }
    if (s_[pos_] == '$') {
      ++pos_;
      std::string name = Word();
      return name.empty() ? nullptr : Make(Node::kField, std::move(name));
    }
    if (s_.substr(pos_, 2) == "##") {
      pos_ += 2;
      std::string name = Word();
      return name.empty() ? nullptr : Make(Node::kVar, std::move(name));
    }
    if (s_[pos_] == '"') {
      // There are no escapes: the next quote ends the text, so a literal cannot contain one.
      const size_t end = s_.find('"', pos_ + 1);
      if (end == std::string_view::npos) return nullptr;
      std::string text(s_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return Make(Node::kLiteral, std::move(text));
    }
    std::string word = Word();
    // A bare keyword is no literal, so $A = AND fails; in quotes it is ordinary text.
    if (word.empty() || EqualFold(word, "AND") || EqualFold(word, "OR") || EqualFold(word, "NOT"))
      return nullptr;
    return Make(Node::kLiteral, std::move(word));
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

std::string Value(const Node& n, const Formula::Lookup& fields, const Formula::Lookup& vars) {
  switch (n.kind) {
    case Node::kField:
      return fields(n.value);
    case Node::kVar:
      return vars(n.value);
    default:
      return n.value;
  }
}

bool Equal(const Node& lhs, const Node& rhs, const Formula::Lookup& fields,
           const Formula::Lookup& vars) {
  const std::string a = Value(lhs, fields, vars);
  const std::string b = Value(rhs, fields, vars);
  // The field may stand on either side. If either value does not read as a date, the comparison
  // falls through to text.
  const bool date_field = (lhs.kind == Node::kField && EqualFold(lhs.value, "Date")) ||
                          (rhs.kind == Node::kField && EqualFold(rhs.value, "Date"));
  if (date_field) {
    auto da = ParseTallyDate(a), db = ParseTallyDate(b);
    if (da && db) return *da == *db;
  }
  return SameName(a, b);
}

bool Eval(const Node& n, const Formula::Lookup& fields, const Formula::Lookup& vars) {
  switch (n.kind) {
    case Node::kOr:
      for (const auto& k : n.kids)
        if (Eval(*k, fields, vars)) return true;
      return false;
    case Node::kAnd:
      for (const auto& k : n.kids)
        if (!Eval(*k, fields, vars)) return false;
      return true;
    case Node::kNot:
      return !Eval(*n.kids[0], fields, vars);
    case Node::kEq:
      return Equal(*n.kids[0], *n.kids[1], fields, vars);
    case Node::kNe:
      return !Equal(*n.kids[0], *n.kids[1], fields, vars);
    default:
      // Operands do not get here on their own, as Comparison wraps them in kEq or kNe.
      return false;
  }
}

}  // namespace

std::optional<Formula> Formula::Parse(std::string_view text) {
  NodePtr root = Parser(text).ParseAll();
  if (!root) return std::nullopt;
  Formula f;
  f.root_ = std::move(root);
  return f;
}

bool Formula::Eval(const Lookup& fields, const Lookup& vars) const {
  // The qualifier picks the free function; a plain Eval would find this member.
  return sim::Eval(*root_, fields, vars);
}

}  // namespace lr::sim
