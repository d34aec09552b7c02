#include <gtest/gtest.h>

#include "gateway/result.h"
#include "pipeline/masters.h"

namespace lr {
namespace {

TEST(ImportMastersTest, BlankTextMakesNoCall) {
  for (const char* xml : {"", "   ", "\n\t\r ", "\xC2\xA0\xE2\x80\x83"}) {
    testing::internal::CaptureStderr();
    const ResultMap r = ImportMasters(xml);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no log line";
    EXPECT_EQ(r, simpleOutput(0, "push_masters_xml is required"));
  }
}

}  // namespace
}  // namespace lr
