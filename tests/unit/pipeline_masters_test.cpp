/*
 * Checks that a masters import trims the XML it posts, reads Tally's verdict from the streamed
 * reply and logs failures alone. A lambda stands in for Tally: it records the posted text, hands
 * the sink a content type and then the body, and returns an empty optional for a call without
 * error. The status is 0 for success and failure alike, so the error text alone tells them apart.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "gateway/result.h"
#include "pipeline/masters.h"
#include "pipeline_fixtures.h"

namespace lr {
namespace {

using pipeline_test::ClassicImportReply;

TEST(ImportMastersTest, BlankTextMakesNoCall) {
  // The last input is a no-break space and an em space in UTF-8, so blank means Unicode blanks
  // too.
  for (const char* xml : {"", "   ", "\n\t\r ", "\xC2\xA0\xE2\x80\x83"}) {
    testing::internal::CaptureStderr();
    const ResultMap r = ImportMasters(xml);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no log line";
    EXPECT_EQ(r, simpleOutput(0, "push_masters_xml is required"));
  }
}

// The masters of the classic envelope are answered with the bare counters:
// they are the verdict, read as the newer envelope's IMPORTRESULT is.
TEST(ImportMastersTest, ClassicReplyIsTheVerdict) {
  // A line error's text wins over the counters. If it is blank, as in the last case, the message
  // is built from the count.
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"created", ClassicImportReply({.created = 1}), ""},
      {"altered", ClassicImportReply({.altered = 3}), ""},
      {"refused", ClassicImportReply({.errors = 1}, "Group 'Debtors' does not exist!"),
       "Group 'Debtors' does not exist!"},
      {"exception without a line error's text", ClassicImportReply({.exceptions = 1}, " "),
       "tally reported 1 exception(s)"},
  };
  for (const auto& c : cases) {
    std::string posted;
    const TallyStreamCaller tally = [&](std::string_view xml, ReplySink& sink) {
      posted = xml;
      sink.Head("text/xml");
      sink.Piece(c.reply);
      return std::optional<std::string>();
    };
    testing::internal::CaptureStderr();
    const ResultMap r = ImportMasters("  <ENVELOPE>masters</ENVELOPE>\n", tally);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(posted, "<ENVELOPE>masters</ENVELOPE>") << c.name;
    EXPECT_EQ(r, simpleOutput(0, c.want)) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      // Just the end of the log line is compared, so its beginning may vary.
      EXPECT_TRUE(log.ends_with(" push/import failed: " + c.want + "\n")) << c.name << ": " << log;
    }
  }
}

}  // namespace
}  // namespace lr
