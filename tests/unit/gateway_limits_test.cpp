// Replies that are no well-formed registers, or huge ones, read in bounded
// memory: with the caps turned down, each hostile reply streams through a
// reader that keeps little of it, and gets the verdict its caps give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "gateway/envelope_decoder.h"
#include "gateway/reply_clean.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_reader.h"
#include "gateway/verdict.h"
#include "heap_count.h"
#include "pipeline/stages.h"

namespace lr {
namespace {

// Caps turned down on this thread for the test's span.
class LowCaps {
 public:
  explicit LowCaps(const ReplyLimits& caps) : caps_(caps) { SetReplyLimitsForTesting(&caps_); }
  ~LowCaps() { SetReplyLimitsForTesting(nullptr); }

 private:
  ReplyLimits caps_;
};

std::string Repeat(std::string_view unit, size_t atLeast) {
  std::string out;
  out.reserve(atLeast + unit.size());
  while (out.size() < atLeast) out.append(unit);
  return out;
}

TEST(HostileRepliesTest, EachIsReadInBoundedMemory) {
  ReplyLimits caps;
  caps.openItemBytes = size_t{64} << 10;
  caps.plainTextBytes = size_t{16} << 10;
  const LowCaps low(caps);
  constexpr size_t kBulk = size_t{3} << 20;
  // What the reader may hold beyond the reply's own bytes: a few times the
  // caps (the open item, expat's copy of it, the pieces), never the bulk.
  constexpr size_t kAllowed = size_t{1} << 20;
  const std::string head = "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY>";
  const std::string tail = "<DATA><LINEERROR>le</LINEERROR></DATA></BODY></ENVELOPE>";
  const std::string plainHead = "<RESPONSE> busy ";
  const std::string plain = plainHead + Repeat("x", kBulk);
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // TallyResponseError of the reply
  } cases[] = {
      {"text inside DESC, outside any voucher",
       head + "<DESC>" + Repeat("some text &amp; more\r\n", kBulk) + "</DESC>" + tail, "le"},
      {"no '<' at all", Repeat("\x01 not xml & no tags \r\n", kBulk), "EOF"},
      {"<RESPONSE> and then text", plain,
       PlainReplyText(std::string_view(plain).substr(0, caps.plainTextBytes)) + " [... " +
           std::to_string(plain.size() - caps.plainTextBytes) + " more bytes left out]"},
      {"&# and digits without a ';'",
       head + "<DATA><LINEERROR>&#" + Repeat("1234567890", kBulk) + "</LINEERROR></DATA>" + tail,
       "XML syntax error on line 1: a markup token longer than 65536 bytes"},
      {"&# and digits before the document element", "&#" + Repeat("1234567890", kBulk), "EOF"},
      {"a comment inside DESC", head + "<DESC><!--" + Repeat("c\n", kBulk) + "--></DESC>" + tail,
       "XML syntax error on line 1: a markup token longer than 65536 bytes"},
      {"a start tag's attribute",
       head + "<DESC><A B=\"" + Repeat("v", kBulk) + "\"/></DESC>" + tail,
       "XML syntax error on line 1: a markup token longer than 65536 bytes"},
      {"a field's text", head + "<DATA><LINEERROR>" + Repeat("t\n", kBulk) + "</LINEERROR></DATA>",
       "XML syntax error on line 32769: an element's text longer than 65536 bytes"},
      {"a voucher of many elements",
       head + "<DATA><TALLYMESSAGE><VOUCHER>" + Repeat("<X>1</X>\n", kBulk) +
           "</VOUCHER></TALLYMESSAGE></DATA>" + tail,
       "XML syntax error on line 7282: a voucher longer than 65536 bytes"},
      {"a comment before the document element", "\n<!--" + Repeat("c", kBulk) + "-->" + head + tail,
       "XML syntax error on line 2: a construct before the document element longer than 65536 "
       "bytes"},
      {"an end tag before the document element", "\n</X>" + Repeat("junk ", kBulk),
       "XML syntax error on line 2: unexpected end element </X>"},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{64} << 10, size_t{1000}}) {
      if (!kHeapCounted && piece != 1000) continue;
      VoucherConfirmReader confirm("N-1", "Sales", "r-1");
      ReplyReader reader(&confirm);
      reader.Head("text/xml");
      const size_t base = HeapInUse();
      size_t peak = base;
      for (size_t at = 0; at < c.reply.size(); at += piece) {
        reader.Piece(std::string_view(c.reply).substr(at, piece));
        peak = std::max(peak, HeapInUse());
      }
      reader.Finish(std::nullopt);
      peak = std::max(peak, HeapInUse());
      if (kHeapCounted) {
        EXPECT_LE(peak - base, kAllowed) << c.name << " in pieces of " << piece;
      }
      const std::string got = TallyResponseError(reader);
      EXPECT_TRUE(got == c.want) << c.name << " in pieces of " << piece << ": "
                                 << got.substr(0, 200);
    }
  }
}

// Within the caps, nothing changes: the same replies, short, read as with
// the caps far away.
TEST(HostileRepliesTest, WithinTheCapsTheyReadAsWithout) {
  const std::string replies[] = {
      "<ENVELOPE><BODY><DESC>" + Repeat("text\r\n", 5000) +
          "</DESC><DATA><LINEERROR>le"
          "</LINEERROR></DATA></BODY></ENVELOPE>",
      "\n<!--" + Repeat("c", 5000) + "-->\n</X>",
      "<ENVELOPE><BODY><DATA><LINEERROR>&#" + Repeat("1", 5000) +
          "</LINEERROR></DATA></BODY>"
          "</ENVELOPE>",
      "<ENVELOPE><BODY><DATA><TALLYMESSAGE><VOUCHER>" + Repeat("<X>1</X>\n", 5000) +
          "</VOUCHER></TALLYMESSAGE></DATA></BODY></ENVELOPE>",
  };
  for (const std::string& reply : replies) {
    TallyCallResult call;
    call.Body = reply;
    const std::string want = TallyResponseError(call);
    ReplyLimits caps;
    caps.openItemBytes = 3 * reply.size();
    caps.plainTextBytes = 3 * reply.size();
    const LowCaps low(caps);
    EXPECT_EQ(TallyResponseError(call), want) << reply.substr(0, 40);
  }
}

// A run of "&#" and digits is a reference to delete up to the longest a
// reference may be, and text beyond: decided alike whole and in pieces.
TEST(StreamCleanerTest, ReferenceRunsOfEveryLength) {
  for (size_t digits = 0; digits <= kMaxReferenceDigits + 3; ++digits) {
    for (const std::string_view end : {";", "x", ""}) {
      const std::string in = "a&#" + std::string(digits, '1') + std::string(end) + "b";
      const bool deleted = digits >= 1 && digits <= kMaxReferenceDigits && end == ";";
      const std::string want = deleted ? "ab" : in;
      EXPECT_EQ(EscapeXML(in), want) << in;
      for (size_t piece = 1; piece <= 7; ++piece) {
        StreamCleaner cleaner;
        std::string out;
        for (size_t at = 0; at < in.size(); at += piece) {
          cleaner.Feed(std::string_view(in).substr(at, piece), out);
        }
        cleaner.Finish(out);
        EXPECT_EQ(out, want) << in << " in pieces of " << piece;
      }
    }
  }
}

// The decoder's positions count the whole reply; past 2 GiB and 4 GiB they
// stay exact, and an index it cannot place (what a 32-bit expat index would
// give past 2 GiB) is refused instead of making a pointer outside the window.
TEST(DecoderOffsetsTest, PositionsPastTwoGibibytesStayInsideTheWindow) {
  using decode_detail::TextPosition;
  using decode_detail::WindowIndex;
  const size_t k2G = size_t{1} << 31;
  const size_t k4G = size_t{1} << 32;
  EXPECT_EQ(TextPosition(100, int64_t{1} << 31), 100 + k2G);
  EXPECT_EQ(TextPosition(k4G, 5), k4G + 5);
  EXPECT_EQ(WindowIndex(k2G + 10, k2G, 64), 10u);
  EXPECT_EQ(WindowIndex(k4G + 64, k4G, 64), 64u);  // the window's end
  const auto wrapped = static_cast<int32_t>(static_cast<uint32_t>(k2G + 5));
  EXPECT_LT(wrapped, 0);
  EXPECT_THROW(TextPosition(0, wrapped), std::out_of_range);
  EXPECT_THROW(WindowIndex(k2G - 1, k2G, 64), std::out_of_range);
  EXPECT_THROW(WindowIndex(k2G + 65, k2G, 64), std::out_of_range);
  EXPECT_THROW(TextPosition(SIZE_MAX - 2, 5), std::out_of_range);
}

}  // namespace
}  // namespace lr
