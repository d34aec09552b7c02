/*
 * Runs each input through both JSON escapers and compares the results, since the two differ on
 * purpose in quotes, control characters and markup.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lr {

namespace {

// The same input in both forms: the reply's JSON string and the log's value.
TEST(JsonEscapingTest, ReplyAndLogForms) {
  struct Case {
    const char* name;
    std::string in;
    std::string reply;  // AppendJsonString
    std::string log;    // AppendJsonEscaped(kJsonLogValue), no quotes
  } cases[] = {
      {"plain", "INV/0042", R"("INV/0042")", "INV/0042"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"(a\"b\\c)"},
      {"tab, newline, CR", "a\tb\nc\rd", R"("a\tb\nc\rd")", R"(a\tb\nc\rd)"},
      {"backspace and form feed", "a\bb\fc", R"("a\bb\fc")", R"(a\u0008b\u000cc)"},
      {"other controls, lower-case hex", std::string("\x01\x1f\x1b", 3), R"("\u0001\u001f\u001b")",
       R"(\u0001\u001f\u001b)"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")", R"(a\u0000b)"},
      {"DEL", "a\x7f", "\"a\x7f\"", R"(a\u007f)"},
      {"C1 controls", "\u0080\u0085\u009f\u00a0", "\"\u0080\u0085\u009f\u00a0\"",
       "\\u0080\\u0085\\u009f\u00a0"},
      {"markup", "A & B <Ltd>", R"("A \u0026 B \u003cLtd\u003e")", "A & B <Ltd>"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")",
       R"(a\u2028b\u2029c)"},
      {"non-ASCII as it is", "M\u00fcller \u65e5\u672c \U0001F600",
       "\"M\u00fcller \u65e5\u672c \U0001F600\"", "M\u00fcller \u65e5\u672c \U0001F600"},
      {"a written U+FFFD as it is", "\uFFFD", "\"\uFFFD\"", "\uFFFD"},
      {"invalid bytes, each alone",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")", "a\uFFFDb\uFFFD"},
      {"overlong and surrogate forms", "\xc0\xaf\xed\xa0\x80",
       R"("\ufffd\ufffd\ufffd\ufffd\ufffd")", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts non-empty so that a function which overwrote its target would fail.
    std::string reply = "x";
    AppendJsonString(reply, c.in);
    EXPECT_EQ(reply, "x" + c.reply);  // appended, never replacing
    std::string log;
    AppendJsonEscaped(log, c.in, kJsonLogValue);
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace lr
