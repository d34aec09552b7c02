/*
 * Checks that Format puts its arguments in place of each %s from left to right and leaves other
 * text alone, including a lone percent and placeholders with no argument left.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace lr {
namespace {

TEST(FormatTest, FillsPlaceholdersInOrder) {
  struct Case {
    const char* name;
    std::string_view tmpl;
    std::initializer_list<std::string_view> args;
    std::string_view want;
  };
  const Case cases[] = {
      {"three placeholders", "%s has %s items (%s)", {"a", "3", "x"}, "a has 3 items (x)"},
      {"only s is a placeholder", "%d %v %s", {"a", "b"}, "%d %v a"},
      {"no placeholder", "plain", {"unused"}, "plain"},
      {"lone percent kept", "100% of %s", {"it"}, "100% of it"},
      {"trailing percent", "%s at 50%", {"x"}, "x at 50%"},
      {"other letters are text", "%x%s", {"y"}, "%xy"},
      {"missing argument left as is", "%s and %s", {"one"}, "one and %s"},
      {"extra argument ignored", "%s", {"a", "b"}, "a"},
      {"argument with percent is not rescanned", "%s %s", {"%s", "b"}, "%s b"},
      {"adjacent", "%s%s", {"a", "b"}, "ab"},
  };
  for (const auto& c : cases) {
    // Inserted text is not scanned again: "%s %s" with "%s" and "b" gives "%s b", where a rescan
    // would give "b %s".
    EXPECT_EQ(Format(c.tmpl, c.args), c.want) << c.name;
  }
}

}  // namespace
}  // namespace lr
