// Tally replies that fuzzing of the gateway showed were cleaned wrongly, kept
// as regression cases.
#include <gtest/gtest.h>

#include "gateway/envelope.h"
#include "gateway/reply_clean.h"
#include "gateway/reply_unmarshal.h"
#include "support/whole_reply.h"

namespace lr {
namespace {

// The references go first, then the character filter: a deleted reference
// can leave the bytes around it forming one character.
TEST(GatewayFuzzFindingsTest, ReferenceBetweenTheBytesOfOneCharacter) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"two-byte character split", "\xD9&#x1F;\x8E", "\xD9\x8E"},
      {"four-byte character split twice", "\xF0\x9F&#4;\x98&#65;\x80", "\xF0\x9F\x98\x80"},
      {"reference at the very start", "&#1;\xC3\xA9", "\xC3\xA9"},
      {"lead byte left alone", "\xD9&#x1F;A",
       "\xEF\xBF\xBD"
       "A"},
      {"no reference, invalid bytes", "\xD9&x\x8E", "\xEF\xBF\xBD&x\xEF\xBF\xBD"},
      {"capital X is no reference", "\xD9&#X1F;\x8E", "\xEF\xBF\xBD&#X1F;\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeXML(c.in), c.want) << c.name;

  Envelope env;
  ASSERT_EQ(SafeUnmarshal("<ENVELOPE><HEADER><ID>a\xD9&#4;\x8E"
                          "b</ID></HEADER></ENVELOPE>",
                          env),
            std::nullopt);
  EXPECT_EQ(env.Header.ID,
            "a\xD9\x8E"
            "b");
}

}  // namespace
}  // namespace lr
