// Replies read as they arrive: UTF-16 turned into UTF-8, the cleaning and
// the decoding fed in pieces of any size, and the memory a large register
// takes while it streams through a reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "gateway/envelope.h"
#include "gateway/reply_clean.h"
#include "gateway/reply_limits.h"
#include "gateway/reply_reader.h"
#include "gateway/reply_transcode.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/verdict.h"
#include "pipeline/stages.h"
#include "support/whole_reply.h"

#include "heap_count.h"

namespace lr {
namespace {

// UTF-8 text as UTF-16, little- or big-endian, without a mark.
std::string Utf16Of(std::u16string_view units, bool big = false) {
  // Units are written one by one and never paired up, so a lone surrogate goes through as it
  // stands and the malformed cases below can be built. U+00E9 gives the bytes E9 00 in
  // little-endian order and 00 E9 in big-endian order.
  std::string out;
  for (const char16_t u : units) {
    const auto lo = static_cast<char>(u & 0xFF);
    const auto hi = static_cast<char>(u >> 8);
    out.push_back(big ? hi : lo);
    out.push_back(big ? lo : hi);
  }
  return out;
}

// U+FEFF in the two byte orders. Utf16Of writes no mark, so a case that wants one puts it in
// front.
const std::string kBomLE("\xFF\xFE", 2);
const std::string kBomBE("\xFE\xFF", 2);

// The table sets apart two kinds of broken UTF-16. A surrogate followed by something that does not
// complete it becomes U+FFFD (EF BF BD), while a unit or pair cut off by the end of the reply is
// dropped without a trace. With two high surrogates in a row only the first is replaced, and the
// second still pairs with the low one after it.
TEST(ReplyTranscoderTest, RecognisesUtf16AndTurnsItIntoUtf8) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string contentType;
    std::string want;
  } cases[] = {
      {"mark, little-endian", kBomLE + Utf16Of(u"<A>Caf\u00e9</A>"), "", "<A>Caf\xC3\xA9</A>"},
      {"mark, big-endian", kBomBE + Utf16Of(u"<A>\u20ac</A>", true), "", "<A>\xE2\x82\xAC</A>"},
      {"content type, no mark", Utf16Of(u"\u00e9<A/>"), "text/xml; charset=UTF-16", "\xC3\xA9<A/>"},
      {"content type quoted", Utf16Of(u"<A/>"), "text/xml; charset=\"utf-16le\"", "<A/>"},
      {"NULs of little-endian XML", Utf16Of(u"<A>x</A>"), "application/xml", "<A>x</A>"},
      {"NULs of big-endian XML", Utf16Of(u"<A>x</A>", true), "", "<A>x</A>"},
      {"a pair", kBomLE + Utf16Of(u"<A>\U0001F600</A>"), "", "<A>\xF0\x9F\x98\x80</A>"},
      {"a lone high surrogate", kBomLE + Utf16Of(std::u16string(u"<A>") + char16_t{0xD83D} + u"x"),
       "", "<A>\xEF\xBF\xBDx"},
      {"a lone low surrogate", kBomLE + Utf16Of(std::u16string(u"a") + char16_t{0xDE00} + u"b"), "",
       "a\xEF\xBF\xBD"
       "b"},
      {"two high surrogates",
       kBomLE +
           Utf16Of(std::u16string(u"a") + char16_t{0xD83D} + char16_t{0xD83D} + char16_t{0xDE00}),
       "", "a\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"UTF-8 passes unchanged", "<A>Caf\xC3\xA9</A>", "text/xml", "<A>Caf\xC3\xA9</A>"},
      {"UTF-8 with a NUL later", std::string("<A>\0</A>", 8), "", std::string("<A>\0</A>", 8)},
      {"short UTF-8", "<A", "", "<A"},
      {"empty", "", "text/xml; charset=utf-16", ""},
      {"only a mark", kBomLE, "", ""},
      {"cut after an odd byte", kBomLE + Utf16Of(u"<A>") + "x", "", "<A>"},
      {"cut between a pair's halves", kBomLE + Utf16Of(std::u16string(u"<A>") + char16_t{0xD83D}),
       "", "<A>"},
  };
  for (const Case& c : cases) {
    // The whole conversion is held against a written-out text, so the comparison of pieces below
    // rests on known bytes and not merely on two paths agreeing.
    EXPECT_EQ(ReplyToUtf8(c.bytes, c.contentType), c.want) << c.name;
    // Pieces cut anywhere, each byte alone too, give the same text.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{5}}) {
      // A fresh transcoder for each piece size, since it carries state from one piece to the next:
      // the encoding it settled on, and the half of a unit or pair still waiting for its rest.
      ReplyTranscoder t(c.contentType);
      std::string out;
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        t.Feed(std::string_view(c.bytes).substr(at, piece), out);
      }
      // The output can lag behind the input. After the single byte "<" the reply may still be
      // UTF-8 or little-endian UTF-16, so the text is complete only after Finish.
      t.Finish(out);
      EXPECT_EQ(out, c.want) << c.name << " in pieces of " << piece;
    }
  }
}

// ---- The cleaning in pieces.

TEST(StreamCleanerTest, PiecesJoinToTheWholeCleaning) {
  // The inputs are full of things a cut can split: references, characters of several bytes, runs
  // of "&" that only look like references, and a character that forms once the reference inside it
  // is gone. The one with control characters is given its length, 20, because a NUL stands in the
  // middle of it.
  const std::string inputs[] = {
      "plain text",
      "a&#4;b&#x1F;c&amp;d&#;e&#x;f&#X1;g&#12",
      "\xC3&#4;\xA9 joined by the deletion",
      "\xE2\x82&#x4;\xAC and \xF0\x9F&#4;\x98\x80",
      std::string("ctl\x01\x02\x7F tab\t nul\0 end", 20),
      "bad \xFF\xC0\x80 \xED\xA0\x80 bytes \xEF\xBF\xBE",
      "&&&#&#x&#x4&#x4;&",
      "&#41;&#0041;&#x0041;",
  };
  for (const std::string& in : inputs) {
    // The expected texts come from the whole-string functions, so this test shows that pieces and
    // whole agree, not that the cleaning itself is right. The written-out results are in the tests
    // that call EscapeXML with literals.
    const std::string want = EscapeXML(in);
    const std::string wantStripped = StripInvalidXMLChars(in);
    // The sizes run from single bytes to one more than the input, so the last rounds feed it in
    // one call.
    for (size_t piece = 1; piece <= in.size() + 1; ++piece) {
      StreamCleaner cleaner;
      XmlCharFilter filter;
      std::string out;
      std::string stripped;
      for (size_t at = 0; at < in.size(); at += piece) {
        cleaner.Feed(std::string_view(in).substr(at, piece), out);
        filter.Feed(std::string_view(in).substr(at, piece), stripped);
      }
      // An input ending in "&#12" leaves the cleaner undecided, as a ';' could still follow.
      // Finish tells it that nothing more comes, and those bytes are then written as text.
      cleaner.Finish(out);
      filter.Finish(stripped);
      EXPECT_EQ(out, want) << in << " in pieces of " << piece;
      EXPECT_EQ(stripped, wantStripped) << in << " in pieces of " << piece;
    }
  }
}

// ---- Streamed decoding against decoding the whole reply.

// Collects a reader's vouchers by group, to list them as RegisterVouchers
// would.
class Collect : public VoucherSink {
 public:
  // Takes the voucher over by moving it. Within a group the order of arrival is kept.
  void Voucher(VoucherGroup group, TallyVoucher&& v) override {
    groups_[GroupIndex(group)].push_back(std::move(v));
  }
  // Lists group after group by index, whatever order the vouchers arrived in. In kRegister the
  // COLLECTION's c1 and c2 arrive between m1 and m2, so arrival order alone could not be compared
  // with RegisterVouchers.
  std::vector<TallyVoucher> InOrder() const {
    std::vector<TallyVoucher> out;
    for (const auto& g : groups_) out.insert(out.end(), g.begin(), g.end());
    return out;
  }

 private:
  std::vector<TallyVoucher> groups_[kVoucherGroupCount];
};

// Folds a decoding's outcome into one string, so that a single comparison covers it. The status
// and the vouchers are listed after an error too, which means a failed reply must also leave the
// same partial result on both paths. A line error is added only if present, so an absent one
// differs from an empty one.
std::string DigestOf(const std::optional<std::string>& err, const Envelope& env,
                     const std::vector<TallyVoucher>& vouchers) {
  std::string out = err ? "error " + *err : "ok";
  // std::to_string writes a floating-point status with six decimals, hence the "0.000000" in the
  // expected texts further down.
  out += "|status " + std::to_string(env.Header.Status);
  if (env.Body.Data.LineError) out += "|line error " + *env.Body.Data.LineError;
  for (const TallyVoucher& v : vouchers) {
    out += "|" + v.RemoteID + "," + v.VoucherNumber + "," + v.VoucherType + "," + v.Date + "," +
           v.Narration + "," + v.TorvErpKey();
  }
  return out;
}

std::string WholeDigest(const std::string& utf8) {
  Envelope env;
  // Must come before RegisterVouchers, which reads the envelope filled here.
  const std::optional<std::string> err = SafeUnmarshal(utf8, env);
  return DigestOf(err, env, RegisterVouchers(env));
}

// The generator is passed by reference, so repeated calls with the same bytes go on through its
// sequence and cut them in other places.
std::string StreamedDigest(const std::string& bytes, std::mt19937& rng, size_t maxPiece) {
  // Declared before the reader, which holds a pointer to it, and so destroyed after it.
  Collect vouchers;
  ReplyReader reader(&vouchers);
  // No content type is given, so UTF-16 has to be recognised from the bytes alone.
  reader.Head("");
  // The smallest piece is one byte, so the loop always moves on. An empty reply gets no Piece call
  // and goes straight to Finish.
  std::uniform_int_distribution<size_t> size(1, maxPiece);
  for (size_t at = 0; at < bytes.size();) {
    const size_t n = std::min(size(rng), bytes.size() - at);
    reader.Piece(std::string_view(bytes).substr(at, n));
    at += n;
  }
  reader.Finish(std::nullopt);
  const std::optional<std::string> err = reader.Unmarshal();
  return DigestOf(err, reader.Decoded(), vouchers.InOrder());
}

std::u16string ToUnits(const std::string& utf8) {
  std::u16string out;
  for (size_t i = 0; i < utf8.size();) {
    const DecodedRune r = DecodeRune(utf8, i);
    // Beyond U+FFFF a character takes two units. For U+1F600 the rest after subtracting 0x10000 is
    // 0xF600; its upper bits give 0xD800 + 0x3D = 0xD83D and its lower ten bits 0xDC00 + 0x200 =
    // 0xDE00.
    if (r.cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((r.cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((r.cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.cp));
    }
    i += r.len;
  }
  return out;
}

// Varied on purpose: vouchers under IMPORTDATA, TALLYMESSAGE and COLLECTION, the id as attribute
// or as child element, the key nested in two different ways, spaces around values, an empty
// TALLYMESSAGE, a reference to delete, and characters of two and four UTF-8 bytes.
const std::string kRegister =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ENVELOPE>\n<HEADER><STATUS>1</STATUS></HEADER>\n"
    "<BODY><IMPORTDATA><REQUESTDATA><TALLYMESSAGE><VOUCHER REMOTEID=\"i1\"><VOUCHERNUMBER>9"
    "</VOUCHERNUMBER></VOUCHER></TALLYMESSAGE></REQUESTDATA></IMPORTDATA>\n<DATA>"
    "<TALLYMESSAGE><VOUCHER REMOTEID=\" m1 \"><VOUCHERNUMBER>1</VOUCHERNUMBER><DATE>20250401"
    "</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><NARRATION>Caf\xC3\xA9 &amp; \xF0\x9F\x98\x80"
    "&#4;</NARRATION><X><UDF:TORVERPKEY A=\"1\"> k1 </UDF:TORVERPKEY></X></VOUCHER></TALLYMESSAGE>"
    "<TALLYMESSAGE/>\n<COLLECTION><VOUCHER><REMOTEID>c1</REMOTEID><TORVERPKEY.LIST><TORVERPKEY>k2"
    "</TORVERPKEY></TORVERPKEY.LIST></VOUCHER><VOUCHER REMOTEID=\"c2\"/></COLLECTION>"
    "<TALLYMESSAGE><VOUCHER REMOTEID=\"m2\"/><VOUCHER REMOTEID=\"m3\"><NARRATION>second"
    "</NARRATION></VOUCHER></TALLYMESSAGE><LINEERROR>le</LINEERROR></DATA></BODY></ENVELOPE>";

TEST(StreamedDecodeTest, AnyPiecesGiveTheWholeReplysResult) {
  // Several of these fail to decode. The digest holds the error text, so the streamed reading must
  // also report the same message and line number as the whole one.
  const std::string docs[] = {
      kRegister,
      kRegister.substr(0, kRegister.size() / 2),  // cut short
      "  <!-- a comment --> <?pi x?>\n" + kRegister,
      "<ENVELOPE><HEADER><STATUS>x</STATUS></HEADER></ENVELOPE>",
      "<?xml version=\"1.1\"?><ENVELOPE/>",
      "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHER REMOTEID=\"a\"/></COLLECTION></DATA>"
      "</BODY></ENVELOPE> trailing <junk",
      "\n\n<WRONG/>",
      "",
  };
  // A fixed seed, so that a failing round comes up again when the test is rerun.
  std::mt19937 rng(13);
  for (const std::string& doc : docs) {
    const std::string want = WholeDigest(doc);
    // The declaration inside kRegister still says utf-8 here although the bytes are UTF-16. For
    // the empty document this is a lone mark.
    const std::string utf16 = kBomLE + Utf16Of(ToUnits(doc));
    for (int round = 0; round < 20; ++round) {
      // Ten rounds with pieces of at most 4 bytes cut inside characters, tags and references; ten
      // with up to 300 bytes let whole elements arrive together.
      const size_t maxPiece = round < 10 ? 4 : 300;
      EXPECT_EQ(StreamedDigest(doc, rng, maxPiece), want) << doc;
      EXPECT_EQ(StreamedDigest(utf16, rng, maxPiece), want) << "UTF-16: " << doc;
    }
  }
}

// A reply turned from UTF-16 is UTF-8 by the time its declaration is read:
// a declaration naming UTF-16 (any case, hyphen or not) reads like its UTF-8
// twin. A reply that was UTF-8 all along may still not say UTF-16.
TEST(StreamedDecodeTest, Utf16DeclarationReadsLikeItsUtf8Twin) {
  const std::string body =
      "\r\n<ENVELOPE>\r\n<HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><LINEERROR>Caf\xC3\xA9"
      "</LINEERROR><TALLYMESSAGE><VOUCHER REMOTEID=\"r1\"/></TALLYMESSAGE></DATA></BODY>"
      "</ENVELOPE>";
  const std::string twin = WholeDigest("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body);
  std::mt19937 rng(7);
  for (const char* name : {"UTF-16", "utf-16", "Utf16", "UTF16", "utf-16le", "UTF-16BE"}) {
    const std::string doc = "<?xml version=\"1.0\" encoding=\"" + std::string(name) + "\"?>" + body;
    const std::u16string units = ToUnits(doc);
    // Two forms with a mark and one without, which is known only by its NUL bytes. Every name is
    // tried with every form, so "UTF-16BE" is also declared over little-endian bytes: the declared
    // byte order must not matter.
    const std::string forms[] = {kBomLE + Utf16Of(units), kBomBE + Utf16Of(units, true),
                                 Utf16Of(units)};
    for (const std::string& bytes : forms) {
      for (const size_t maxPiece : {size_t{3}, size_t{64}}) {
        EXPECT_EQ(StreamedDigest(bytes, rng, maxPiece), twin) << name;
      }
    }
    // The status stays zero because the error comes at the declaration, before the HEADER is
    // reached.
    EXPECT_EQ(WholeDigest(doc), "error XML syntax error on line 1: unsupported encoding \"" +
                                    std::string(name) +
                                    "\"; only UTF-8 is supported|status 0.000000")
        << name << " in a reply that was UTF-8";
  }
  // Only the UTF-16 names are excused after the conversion; another encoding is refused even
  // though the text is UTF-8 by then.
  const std::string other = "<?xml version=\"1.0\" encoding=\"UTF-32\"?>" + body;
  EXPECT_EQ(StreamedDigest(kBomLE + Utf16Of(ToUnits(other)), rng, 64),
            "error XML syntax error on line 1: unsupported encoding \"UTF-32\"; only UTF-8 is "
            "supported|status 0.000000");
}

// A UTF-16 reply cut anywhere, inside a unit or between a pair's halves,
// gives the verdict of the reply cut before that character.
TEST(StreamedDecodeTest, Utf16CutAnywhereReadsAsCutBeforeTheCharacter) {
  const std::string reply =
      "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><LINEERROR>\xF0\x9F\x98\x80"
      "x\xC3\xA9</LINEERROR></DATA></BODY></ENVELOPE>";
  // The characters, each with its UTF-16 size.
  std::vector<std::pair<std::string, size_t>> chars;
  for (size_t i = 0; i < reply.size();) {
    const DecodedRune r = DecodeRune(reply, i);
    // Sizes in bytes, not units: 4 for a surrogate pair, 2 otherwise. The loop below calls this
    // number `units`.
    chars.emplace_back(reply.substr(i, r.len), r.cp >= 0x10000 ? 4 : 2);
    i += r.len;
  }
  const std::string utf16 = kBomLE + Utf16Of(ToUnits(reply));
  // Runs from an empty body, through half a mark, to the complete reply.
  for (size_t cut = 0; cut <= utf16.size(); ++cut) {
    std::string whole;  // the characters that fit whole before the cut
    // The first character starts after the two bytes of the mark. A cut at 3 splits "<", which
    // takes bytes 2 and 3, so nothing is whole yet; a cut at 4 keeps it.
    size_t at = 2;
    for (const auto& [text, units] : chars) {
      if (at + units > cut) break;
      whole += text;
      at += units;
    }
    TallyCallResult cutReply;
    cutReply.Body = utf16.substr(0, cut);
    TallyCallResult wholeReply;
    wholeReply.Body = whole;
    EXPECT_EQ(TallyResponseError(cutReply), TallyResponseError(wholeReply)) << "cut at " << cut;
  }
}

// ---- Memory.

// A register made voucher by voucher, never whole.
class RegisterMaker {
 public:
  // The count runs downwards and also numbers the vouchers, so the last one made is r-1 with
  // number N-1.
  explicit RegisterMaker(size_t vouchers) : left_(vouchers) {}
  // The next piece, empty at the end.
  std::string Next() {
    std::string out;
    if (!started_) {
      out = "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA>";
      started_ = true;
    }
    // At most 32 vouchers to a piece, each about 1 KB, mostly narration. While any are left a
    // piece cannot be empty, which the caller relies on to know the end.
    for (int k = 0; k < 32 && left_ > 0; ++k, --left_) {
      const std::string n = std::to_string(left_);
      out += "<TALLYMESSAGE><VOUCHER REMOTEID=\"r-" + n +
             "\" VCHTYPE=\"Sales\"><DATE>20250415</DATE><VOUCHERTYPENAME>Sales"
             "</VOUCHERTYPENAME><VOUCHERNUMBER>N-" +
             n + "</VOUCHERNUMBER><NARRATION>" + std::string(700, 'n') +
             "&#4;</NARRATION><ALLLEDGERENTRIES.LIST><LEDGERNAME>Acme</LEDGERNAME><AMOUNT>-1"
             "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER></TALLYMESSAGE>\n";
    }
    // The closing tags go out with the last vouchers, or right after the opening ones if there are
    // no vouchers at all. `ended_` keeps them from being written again, so the next call returns
    // an empty piece.
    if (left_ == 0 && !ended_) {
      out += "</DATA></BODY></ENVELOPE>";
      ended_ = true;
    }
    return out;
  }

 private:
  size_t left_;
  bool started_ = false;
  bool ended_ = false;
};

TEST(StreamedDecodeTest, LargeRegisterStreamsInBoundedMemory) {
  if (!kHeapCounted) GTEST_SKIP() << "no count of the heap's bytes on this platform";
  // About 32 MB of register, the voucher sought last; the reader may keep
  // no more than a few megabytes of it at any time (a megabyte of it for a
  // plain reply's sake, the open voucher, expat's and the pieces' buffers).
  constexpr size_t kVouchers = 32 * 1024;
  constexpr size_t kAllowed = size_t{4} << 20;
  // Looks for the voucher that RegisterMaker makes last, so the reader must still be decoding
  // properly after more than 30 MB has passed through it.
  VoucherConfirmReader confirm("N-1", "Sales", "r-1");
  ReplyReader reader(&confirm);
  reader.Head("text/xml");
  RegisterMaker maker(kVouchers);
  // Taken once the reader and the maker exist, so only what is added during the reading counts.
  // The current piece is alive when the heap is measured and is part of the sum.
  const size_t base = HeapInUse();
  size_t peak = base;
  size_t total = 0;
  for (std::string piece = maker.Next(); !piece.empty(); piece = maker.Next()) {
    total += piece.size();
    reader.Piece(piece);
    peak = std::max(peak, HeapInUse());
  }
  reader.Finish(std::nullopt);
  peak = std::max(peak, HeapInUse());
  // Keeps the memory check meaningful: a register that had become small would pass the limit
  // without proving anything.
  EXPECT_GT(total, size_t{30} << 20);
  EXPECT_LE(peak - base, kAllowed) << "bytes kept at the peak";
  EXPECT_EQ(confirm.Verdict(reader), simpleOutput(1, ""));
}

// A plain reply is given whole up to the limit, exactly as when the body is
// read at once; past it, the text of its first megabyte and how many bytes
// were left out. "<RESPONSE>" counts wherever it stands.
TEST(StreamedDecodeTest, ALargeBodyHoldingResponseIsCutAtTheLimit) {
  // The running number changes the length of the lines, and each holds a two-byte character and an
  // entity, so the limit can fall at awkward places.
  std::string filler;
  for (int i = 0; filler.size() < (size_t{3} << 20); ++i) {
    filler += "<LINE>" + std::to_string(i) + " M\xC3\xBCller &amp; Co</LINE>\n";
  }
  const std::string plain = "<RESPONSE> Voucher &apos;9&apos; not found </RESPONSE>";
  // Taken from the defaults, so the cases and the expected texts follow if the limit changes.
  const size_t limit = ReplyLimits().plainTextBytes;
  struct Case {
    const char* name;
    std::string body;
  };
  // The last case is exactly `limit` bytes long and must still come back whole. The one without a
  // RESPONSE must give no plain text, however large it is.
  const Case cases[] = {
      {"deep inside an envelope", "<ENVELOPE>" + filler + plain + "</ENVELOPE>"},
      {"first, then a long tail", plain + filler},
      {"no RESPONSE at all", "<ENVELOPE>" + filler + "</ENVELOPE>"},
      {"just within the limit", plain + filler.substr(0, limit - plain.size())},
  };
  for (const Case& c : cases) {
    TallyCallResult call;
    call.Body = c.body;
    ReplyReader reader;
    ReadWholeReply(call, reader);
    const std::optional<std::string> got = reader.PlainText();
    // Stops the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(got.has_value(), PlainResponseText(c.body).has_value()) << c.name;
    if (!got) continue;
    // Compared without printing: a mismatch would print a megabyte.
    std::string want;
    if (c.body.size() <= limit) {
      want = *PlainResponseText(c.body);
    } else {
      // The first megabyte, cut before a character the limit would split.
      size_t cut = limit;
      while (cut > 0 && (static_cast<unsigned char>(c.body[cut]) & 0xC0) == 0x80) --cut;
      want = PlainReplyText(std::string_view(c.body).substr(0, cut)) + " [... " +
             std::to_string(c.body.size() - cut) + " more bytes left out]";
    }
    EXPECT_TRUE(*got == want) << c.name << ": " << got->size() << " bytes against " << want.size()
                              << ", ends " << got->substr(got->size() - 60);
    // The same body read afresh through the verdict's path: for a plain reply the error reported
    // is this very text, with the same cut. Without a RESPONSE the loop has already moved on.
    EXPECT_TRUE(TallyResponseError(call) == want) << c.name;
  }
}

}  // namespace
}  // namespace lr
