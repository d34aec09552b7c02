// The small part of TDL's formula language that collection filters use:
// comparisons of an object's fields ($Name), request variables (##Var) and
// literals ("text", bare words), joined by AND, OR and NOT with parentheses.
// $$String:x and the like stand for x. Text comparison ignores letter case,
// as in Tally; a comparison of the Date field compares dates in any form.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lr::sim {

class Formula {
 public:
  using Lookup = std::function<std::string(std::string_view name)>;

  // nullopt when the text is not a formula this reader understands.
  static std::optional<Formula> Parse(std::string_view text);

  // fields: an object's field by name; vars: a request variable by name.
  bool Eval(const Lookup& fields, const Lookup& vars) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace lr::sim
