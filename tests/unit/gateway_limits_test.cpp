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
#include <vector>

#include "gateway/envelope_decoder.h"
#include "gateway/reply_clean.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_names.h"
#include "gateway/reply_reader.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/verdict.h"
#include "heap_count.h"
#include "pipeline/stages.h"
#include "support/whole_reply.h"

namespace lr {
namespace {

std::string Repeat(std::string_view unit, size_t atLeast) {
  std::string out;
  out.reserve(atLeast + unit.size());
  while (out.size() < atLeast) out.append(unit);
  return out;
}

TEST(HostileRepliesTest, EachIsReadInBoundedMemory) {
  ReplyLimits caps;
  caps.openItemBytes = size_t{64} << 10;
  caps.markupTokenBytes = size_t{64} << 10;
  caps.plainTextBytes = size_t{16} << 10;
  caps.nestingDepth = 64;
  caps.distinctNameBytes = size_t{16} << 10;
  constexpr size_t kBulk = size_t{3} << 20;
  // What the reader may hold beyond the reply's own bytes: a few times the
  // caps (the open item, expat's copy of it, the pieces), never the bulk.
  constexpr size_t kAllowed = size_t{1} << 20;
  const std::string head = "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY>";
  const std::string tail = "<DATA><LINEERROR>le</LINEERROR></DATA></BODY></ENVELOPE>";
  const std::string plainHead = "<RESPONSE> busy ";
  const std::string plain = plainHead + Repeat("x", kBulk);
  // Tags a line each, with names n1, n2, ... as elements, or eight to a tag
  // as attributes of <a>.
  std::string elementNames;
  std::string attributeNames;
  for (size_t i = 1; elementNames.size() < kBulk; ++i) {
    elementNames += "<n" + std::to_string(i) + "/>\n";
    if (i % 8 == 1) attributeNames += i == 1 ? "<a" : "/>\n<a";
    attributeNames += " n" + std::to_string(i) + "=\"\"";
  }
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
      {"elements nested without end", head + "<DESC>" + Repeat("<a>\n", kBulk),
       "XML syntax error on line 62: elements nested more than 64 deep"},
      {"distinct element names", head + "<DESC>" + elementNames,
       "XML syntax error on line 3493: distinct element and attribute names longer than 16384 "
       "bytes in all"},
      {"distinct attribute names", head + "<DESC>" + attributeNames + "/>",
       "XML syntax error on line 437: distinct element and attribute names longer than 16384 "
       "bytes in all"},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{64} << 10, size_t{1000}}) {
      if (!kHeapCounted && piece != 1000) continue;
      VoucherConfirmReader confirm("N-1", "Sales", "r-1");
      ReplyReader reader(&confirm, caps);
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
    EXPECT_EQ(TallyResponseError(call, caps), want) << reply.substr(0, 40);
  }
}

// Distinct names of exactly `bytes` bytes together, none longer than 8:
// "P0000001", "P0000002", ..., then one shorter name for the rest.
std::vector<std::string> DistinctNames(size_t bytes, char first) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= bytes / 8; ++i) {
    std::string n = std::to_string(i);
    out.push_back(first + std::string(7 - n.size(), '0') + n);
  }
  if (bytes % 8 != 0)
    out.push_back(std::string(1, static_cast<char>(first + 1)) + std::string(bytes % 8 - 1, 'x'));
  return out;
}

// Reads a reply through a reader, in pieces of `piece` bytes.
std::string ReadInPieces(const std::string& reply, size_t piece,
                         const ReplyLimits& caps = kDefaultReplyLimits,
                         const DecodeOptions& options = {}) {
  VoucherConfirmReader confirm("N-1", "Sales", "r-1");
  ReplyReader reader(&confirm, caps, options);
  reader.Head("text/xml");
  for (size_t at = 0; at < reply.size(); at += piece) {
    reader.Piece(std::string_view(reply).substr(at, piece));
  }
  reader.Finish(std::nullopt);
  return TallyResponseError(reader);
}

// What expat keeps for the parser's life: the elements open, the distinct
// element and attribute names, each name's length. Each cap read at its
// limit and one past it, in pieces of every size, whole, and through the
// decoder's own smallest pieces; a name met again costs nothing more.
TEST(HostileRepliesTest, ParserCapsAtTheirLimitAndOnePast) {
  ReplyLimits caps;
  caps.nestingDepth = 8;
  caps.distinctNameBytes = 80;
  caps.nameBytes = 12;
  caps.markupTokenBytes = 200;
  // ENVELOPE, BODY, DATA, LINEERROR and DESC: 29 bytes of names, and three
  // levels open around what DESC holds.
  const std::string head = "<ENVELOPE><BODY><DATA><LINEERROR>le</LINEERROR></DATA><DESC>";
  const std::string tail = "</DESC></BODY></ENVELOPE>";
  constexpr size_t kBaseNames = 29;
  auto nested = [&](size_t levels) {
    std::string open;
    std::string close;
    for (size_t i = 0; i < levels; ++i) {
      open += "\n<A>";
      close += "</A>";
    }
    return head + open + close + tail;
  };
  // Empty elements, one to a line.
  auto tags = [](size_t bytes) {
    std::string body;
    for (const std::string& n : DistinctNames(bytes, 'P')) body += "\n<" + n + "/>";
    return body;
  };
  auto elements = [&](size_t bytes) { return head + tags(bytes) + tail; };
  // One element (A) with the attributes, eight to a tag, a tag to a line.
  auto attributes = [&](size_t bytes, char first) {
    std::string body;
    const std::vector<std::string> names = DistinctNames(bytes, first);
    for (size_t i = 0; i < names.size(); ++i) {
      if (i % 8 == 0) body += i == 0 ? "\n<A" : "/>\n<A";
      body += " " + names[i] + "=\"v\"";
    }
    return head + body + "/>" + tail;
  };
  const size_t room = caps.distinctNameBytes - kBaseNames;
  const std::string deep = "elements nested more than 8 deep";
  const std::string spent = "distinct element and attribute names longer than 80 bytes in all";
  const std::string longName = "an element or attribute name longer than 12 bytes";
  const std::string longToken = "a markup token longer than 200 bytes";
  // A markup token of `bytes` bytes on a line of its own: a comment, or a
  // start tag whose attribute value fills it.
  auto comment = [&](size_t bytes) {
    return head + "\n<!--" + std::string(bytes - 7, 'c') + "-->" + tail;
  };
  auto startTag = [&](size_t bytes) {
    return head + "\n\n<A B=\"" + std::string(bytes - 9, 'v') + "\"/>" + tail;
  };
  struct Case {
    const char* name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"nested to the limit", nested(5), "le"},
      {"nested one past it", nested(6), "XML syntax error on line 7: " + deep},
      {"element names to the budget", elements(room), "le"},
      {"element names one byte past it", elements(room + 1),
       "XML syntax error on line 8: " + spent},
      // A and its attributes: the element name A takes one byte.
      {"attribute names to the budget", attributes(room - 1, 'P'), "le"},
      {"attribute names one byte past it", attributes(room, 'P'),
       "XML syntax error on line 2: " + spent},
      // The same name as element and as attribute is two of expat's entries.
      {"a name both element and attribute",
       head + "\n<Q1234567 Q1234567=\"v\"/>" + tags(room - 16) + tail, "le"},
      {"a name both element and attribute, one byte past",
       head + "\n<Q1234567 Q1234567=\"v\"/>" + tags(room - 15) + tail,
       "XML syntax error on line 7: " + spent},
      {"an element name at the longest", head + "\n<" + std::string(12, 'L') + "/>" + tail, "le"},
      {"an element name one byte longer", head + "\n\n<" + std::string(13, 'L') + "/>" + tail,
       "XML syntax error on line 3: " + longName},
      {"an attribute name one byte longer",
       head + "\n<A " + std::string(12, 'L') + "=\"\" " + std::string(13, 'M') + "=\"\"/>" + tail,
       "XML syntax error on line 2: " + longName},
      {"names met again are charged once",
       head + Repeat("<P0000001 A0000001=\"1\" A0000002=\"2\"><A0000001/></P0000001>\n", 20) +
           "<A A0000002=\"\"/>" + tail,
       "le"},
      {"a comment of the longest markup token", comment(200), "le"},
      {"a comment a byte longer", comment(201), "XML syntax error on line 2: " + longToken},
      {"a start tag of the longest markup token", startTag(200), "le"},
      {"a start tag a byte longer", startTag(201), "XML syntax error on line 3: " + longToken},
      // Within a voucher the caps count as anywhere else.
      {"nested inside a voucher",
       "<ENVELOPE><BODY><DATA><TALLYMESSAGE><VOUCHER><A><B><C>\n<D><E/></D></C></B></A>"
       "</VOUCHER></TALLYMESSAGE></DATA></BODY></ENVELOPE>",
       "XML syntax error on line 2: " + deep},
  };
  for (const auto& c : cases) {
    for (size_t piece = 1; piece <= c.reply.size(); ++piece) {
      const std::string got = ReadInPieces(c.reply, piece, caps);
      ASSERT_EQ(got, c.want) << c.name << " in pieces of " << piece;
    }
    for (const size_t piece : {size_t{1}, size_t{3}}) {
      DecodeOptions pieces;
      pieces.PieceBytes = piece;
      TallyCallResult call;
      call.Body = c.reply;
      const std::string got = TallyResponseError(call, caps, pieces);
      EXPECT_EQ(got, c.want) << c.name << " through the decoder's pieces of " << piece;
    }
  }
}

// Tally's registers repeat the same elements in the same order, voucher
// after voucher: a name is looked up only when it is not the one that
// followed the previous element's last time (attributes: the one at the
// same place in the last tag with attributes), and every distinct name is
// charged once however the table grows.
TEST(ReplyNamesTest, LooksUpOnlyWhatChangesAndChargesEachNameOnce) {
  const char* voucher[] = {"VOUCHER",
                           "DATE",
                           "GUID",
                           "NARRATION",
                           "VOUCHERTYPENAME",
                           "ALLLEDGERENTRIES.LIST",
                           "LEDGERNAME",
                           "AMOUNT",
                           "ALLLEDGERENTRIES.LIST",
                           "LEDGERNAME",
                           "AMOUNT"};
  ReplyNames names(size_t{1} << 20, 64);
  for (int v = 0; v < 1000; ++v) {
    for (const char* n : voucher) {
      ASSERT_EQ(names.Element(n), ReplyNames::Met::kWithin);
      if (std::string_view(n) == "VOUCHER") {
        ASSERT_EQ(names.Attribute(0, "REMOTEID"), ReplyNames::Met::kWithin);
        ASSERT_EQ(names.Attribute(1, "VCHTYPE"), ReplyNames::Met::kWithin);
      }
    }
  }
  // The first voucher's names, and AMOUNT's two successors, learnt once.
  EXPECT_LE(names.Lookups(), 14u);
  EXPECT_EQ(names.Spent(), std::string_view("VOUCHERDATEGUIDNARRATIONVOUCHERTYPENAME"
                                            "ALLLEDGERENTRIES.LISTLEDGERNAMEAMOUNTREMOTEIDVCHTYPE")
                               .size());

  // Many names, met again in another order: the table grows and keeps them.
  ReplyNames many(size_t{1} << 20, 64);
  const std::vector<std::string> all = DistinctNames(8 * 20000, 'N');
  for (const std::string& n : all) ASSERT_EQ(many.Element(n), ReplyNames::Met::kWithin);
  EXPECT_EQ(many.Spent(), 8u * 20000);
  for (size_t i = all.size(); i-- > 0;) {
    ASSERT_EQ(many.Element(all[i]), ReplyNames::Met::kWithin);
    ASSERT_EQ(many.Attribute(0, all[(i * 7919) % all.size()]), ReplyNames::Met::kWithin);
  }
  EXPECT_EQ(many.Spent(), 2u * 8 * 20000);  // the attributes once each

  // Exactly the budget, then one byte past; a name past the longest.
  ReplyNames small(10, 6);
  EXPECT_EQ(small.Element("ABCDEF"), ReplyNames::Met::kWithin);
  EXPECT_EQ(small.Element("ABCDEFG"), ReplyNames::Met::kTooLong);
  EXPECT_EQ(small.Attribute(0, "ABCD"), ReplyNames::Met::kWithin);
  EXPECT_EQ(small.Element("X"), ReplyNames::Met::kOverBudget);
  EXPECT_EQ(small.Attribute(1, "ABCD"), ReplyNames::Met::kWithin);  // known
  EXPECT_EQ(small.Element("ABCDEF"), ReplyNames::Met::kWithin);
  EXPECT_EQ(small.Spent(), 10u);
}

// A token cut by a piece's end is read again by expat from its start with
// the next piece; with the pieces as small as they come, the reading still
// costs no more than a few times the reply, and gives the whole reply's
// verdict.
TEST(DecoderCostTest, LinearInPiecesOfAnySize) {
  const std::string value(60000, 'v');
  std::string reply = "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DESC>";
  for (int i = 0; i < 4; ++i) reply += "<A B=\"" + value + "\"/>\n";
  reply += "<!--" + value + "-->" + "<X>" + value + "</X>";
  reply += "</DESC><DATA><LINEERROR>le</LINEERROR></DATA></BODY></ENVELOPE>";
  TallyCallResult whole;
  whole.Body = reply;
  const std::string want = TallyResponseError(whole);
  ASSERT_EQ(want, "le");
  for (const size_t piece :
       {size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{4096}, size_t{65536}, reply.size()}) {
    size_t reads = 0;
    DecodeOptions counted;
    counted.ExpatReads = &reads;
    const std::string got = ReadInPieces(reply, piece, kDefaultReplyLimits, counted);
    EXPECT_EQ(got, want) << "in pieces of " << piece;
    EXPECT_GE(reads, reply.size()) << "in pieces of " << piece;
    EXPECT_LE(reads, 3 * reply.size()) << "in pieces of " << piece;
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
