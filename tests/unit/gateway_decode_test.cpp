/*
 * Drives the decoding of gateway replies from XML text into an Envelope, and pins what is refused
 * and with which words, what is tolerated, and where each value lands. The usual route is Decode,
 * which gives SafeUnmarshal a new Envelope and keeps the error beside whatever was filled, so a
 * failed decode can be examined too. Small helpers wrap a fragment into a whole reply, and digests
 * flatten a result into one string for comparison. Later groups repeat decodes in tiny pieces,
 * after other replies of every listed kind, and with a probe that throws midway. Tests that need
 * raw bytes or a verdict go through ReplyReader, which must be fed the whole reply before it is
 * asked anything.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/envelope.h"
#include "gateway/envelope_decoder.h"
#include "gateway/reply_reader.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/transport.h"
#include "support/whole_reply.h"

#include "heap_count.h"

namespace lr {
namespace {

// The outcome of one decode. An empty err means success, which includes a fault that was
// contained. env is meaningful even when err is set: it holds what was read before the failure,
// and for a RESPONSE document it may hold the classic reading.
struct Decoded {
  std::optional<std::string> err;
  Envelope env;
};

// pieceBytes and stagingBytes: the decoder's pieces and the cleaning's (0:
// their own sizes).
Decoded Decode(const std::string& xml, size_t pieceBytes = 0, size_t stagingBytes = 0) {
  // Starts from an empty record on each call, so a value seen in a test can only come from the
  // document just decoded.
  Decoded d;
  DecodeOptions options;
  options.PieceBytes = pieceBytes;
  d.err = SafeUnmarshal(xml, d.env, kDefaultReplyLimits, options, stagingBytes);
  return d;
}

// A reply whose only voucher sits in DATA's COLLECTION.
std::string InCollection(const std::string& voucher) {
  // The fragment is inserted as it stands, without escaping, so a test can pass several vouchers
  // in a row or markup inside one.
  return "<ENVELOPE><BODY><DATA><COLLECTION>" + voucher + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

// Returns a reference into d, so the Decoded must outlive its use: bind it to a named variable
// first. When there isn't exactly one voucher, the test is marked failed and a static empty
// voucher is returned, which lets the caller's remaining checks run without touching an absent
// collection.
const TallyVoucher& OnlyVoucher(const Decoded& d) {
  static const TallyVoucher none;
  if (!d.env.Body.Data.Collection || d.env.Body.Data.Collection->Vouchers.size() != 1) {
    ADD_FAILURE() << "expected exactly one voucher in DATA's COLLECTION";
    return none;
  }
  return d.env.Body.Data.Collection->Vouchers[0];
}

// The content is inserted unescaped, so callers can put CDATA, comments or child elements inside
// STATUS as well as plain numbers.
std::string Status(const std::string& content) {
  return "<ENVELOPE><HEADER><STATUS>" + content + "</STATUS></HEADER></ENVELOPE>";
}

// ---- What fails, and with which text.

TEST(SafeUnmarshalTest, ExactErrorTexts) {
  // The texts are compared whole, so rewording an error breaks this table. Three rules show in it.
  // A reply that holds no element once cleaned is "EOF", even when it has text. A wrong document
  // element is named without its prefix, so UDF:RESPONSE is reported as RESPONSE. Numbers are
  // trimmed before they are parsed and quoted: " 1x " is reported as "1x" and a blank as "".
  // 9223372036854775808 is one more than a signed 64-bit integer can hold, hence "out of range"
  // and not "invalid syntax".
  struct Case {
    const char* name;
    std::string xml;
    std::string want;
  } cases[] = {
      {"empty", "", "EOF"},
      {"blank", " \r\n\t ", "EOF"},
      {"only characters that cleaning drops", std::string("\0\x01\x02", 3), "EOF"},
      {"only references that cleaning deletes", "&#4;&#x1F;", "EOF"},
      {"text without any element", "Tally is busy", "EOF"},
      {"only a comment and a declaration", "<?xml version=\"1.0\"?><!-- nothing -->", "EOF"},
      {"RESPONSE document element", "<RESPONSE>Unknown Request</RESPONSE>",
       "expected element type <ENVELOPE> but have <RESPONSE>"},
      {"lower-case response", "<response>x</response>",
       "expected element type <ENVELOPE> but have <response>"},
      {"lower-case envelope", "<envelope/>",
       "expected element type <ENVELOPE> but have <envelope>"},
      {"local name is what counts", "<UDF:RESPONSE/>",
       "expected element type <ENVELOPE> but have <RESPONSE>"},
      {"text before a wrong root", "garbage <DATA/>",
       "expected element type <ENVELOPE> but have <DATA>"},
      {"string-typed integer",
       "<ENVELOPE><BODY><DATA><ERRORS>two</ERRORS></DATA></BODY></ENVELOPE>",
       "strconv.ParseInt: parsing \"two\": invalid syntax"},
      {"integer with a fraction",
       "<ENVELOPE><BODY><DATA><IMPORTRESULT><CREATED>1.0</CREATED></IMPORTRESULT></DATA></BODY>"
       "</ENVELOPE>",
       "strconv.ParseInt: parsing \"1.0\": invalid syntax"},
      {"integer out of range",
       "<ENVELOPE><BODY><DATA><ERRORS>9223372036854775808</ERRORS></DATA></BODY></ENVELOPE>",
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"integer blank", "<ENVELOPE><BODY><DATA><ERRORS> </ERRORS></DATA></BODY></ENVELOPE>",
       "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"status letters", Status("abc"), "strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"status blank", Status("  "), "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"status trimmed before the check", Status(" 1x "),
       "strconv.ParseFloat: parsing \"1x\": invalid syntax"},
      {"status overflows", Status("1e400"),
       "strconv.ParseFloat: parsing \"1e400\": value out of range"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.xml);
    // Must stop the test when there is no error, because the next line dereferences the optional.
    ASSERT_TRUE(d.err.has_value()) << c.name;
    EXPECT_EQ(*d.err, c.want) << c.name;
  }
}

TEST(SafeUnmarshalTest, MalformedInputFails) {
  struct Case {
    const char* name;
    std::string xml;
    std::string wantPart;  // part of the error text
  } cases[] = {
      {"document element not closed", "<ENVELOPE><HEADER></HEADER>", "XML syntax error on line 1"},
      {"mismatched end tag", "<ENVELOPE><HEADER></BODY></ENVELOPE>", "mismatched tag"},
      {"error line counts the prolog", "<!-- a -->\n\n<ENVELOPE>\n<X></Y>\n</ENVELOPE>",
       "XML syntax error on line 4"},
      {"undeclared entity", "<ENVELOPE><HEADER><ID>&nbsp;</ID></HEADER></ENVELOPE>",
       "undefined entity"},
      {"reference with capital X survives cleaning and fails",
       "<ENVELOPE><BODY><DATA><LINEERROR>a&#X41;</LINEERROR></DATA></BODY></ENVELOPE>",
       "XML syntax error"},
      {"bare ampersand", "<ENVELOPE><HEADER><ID>a & b</ID></HEADER></ENVELOPE>",
       "XML syntax error"},
      {"entity declared in a DOCTYPE is refused",
       "<!DOCTYPE ENVELOPE [<!ENTITY e \"x\">]><ENVELOPE><HEADER><ID>&e;</ID></HEADER></ENVELOPE>",
       "entity declarations in a DOCTYPE are not accepted"},
      {"entity expansion bomb is refused",
       "<!DOCTYPE E [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]><ENVELOPE>&b;</ENVELOPE>",
       "entity declarations in a DOCTYPE are not accepted"},
      {"XML version 1.1", "<?xml version=\"1.1\"?><ENVELOPE/>", "unsupported version \"1.1\""},
      {"Latin-1 encoding", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><ENVELOPE/>",
       "unsupported encoding \"ISO-8859-1\""},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?><ENVELOPE/>", "version"},
      {"end tag before the document element", "</ENVELOPE><ENVELOPE/>",
       "unexpected end element </ENVELOPE>"},
      {"unterminated comment before the document", "<!-- never closed <ENVELOPE/>",
       "unexpected EOF"},
      {"double dash in a comment", "<!-- a -- b --><ENVELOPE/>", "\"--\""},
      {"malformed voucher fails the whole decode",
       "<ENVELOPE><BODY><DATA><COLLECTION><VOUCHER><DATE>1</DAT></VOUCHER></COLLECTION></DATA>"
       "</BODY></ENVELOPE>",
       "mismatched tag"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.xml);
    ASSERT_TRUE(d.err.has_value()) << c.name;
    EXPECT_NE(d.err->find(c.wantPart), std::string::npos) << c.name << ": " << *d.err;
  }
}

// What may surround or interrupt a good document. Text, a byte order mark, comments and
// instructions may come before the root, and whatever follows its end tag is not parsed, so even
// "<<<" passes there. The control-character case decodes only because cleaning runs before
// parsing: "<ENV", 0x01 and "ELOPE>" become one start tag. A DOCTYPE passes as long as it declares
// no entity.
TEST(SafeUnmarshalTest, ToleratedInput) {
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"declaration, UTF-8 upper case", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ENVELOPE/>"},
      {"declaration, utf-8 lower case", "<?xml version='1.0' encoding='utf-8'?><ENVELOPE/>"},
      {"declaration, mixed case", "<?xml version=\"1.0\" encoding=\"Utf-8\"?><ENVELOPE/>"},
      {"declaration without encoding", "<?xml version=\"1.0\" standalone=\"yes\"?><ENVELOPE/>"},
      {"text before the document element", "Status: ok\n<ENVELOPE/>"},
      {"byte order mark", "\xEF\xBB\xBF<ENVELOPE/>"},
      {"comments and instructions before", "<!-- c --><?tally x?>\n<ENVELOPE></ENVELOPE>"},
      {"DOCTYPE without entity declarations",
       "<!DOCTYPE ENVELOPE [<!ELEMENT ENVELOPE ANY>]>"
       "<ENVELOPE/>"},
      {"junk after the document element", "<ENVELOPE></ENVELOPE> trailing <<< &bad; </X>"},
      {"second document element", "<ENVELOPE/><ENVELOPE><X></ENVELOPE>"},
      {"reference to an invalid character is deleted", "<ENVELOPE>&#0;&#x1;</ENVELOPE>"},
      {"control characters are dropped",
       "<ENV\x01"
       "ELOPE>\x02</ENVELOPE>"},
      {"invalid UTF-8 in text", "<ENVELOPE><HEADER><ID>\xFF\xFE</ID></HEADER></ENVELOPE>"},
      {"unknown elements with any content",
       "<ENVELOPE><X a='1'><Y><![CDATA[<Z>]]></Y></X>"
       "<?pi?><!-- c --></ENVELOPE>"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.xml);
    EXPECT_FALSE(d.err.has_value()) << c.name << ": " << d.err.value_or("");
    // The lack of an error doesn't prove that anything was read, since a contained fault returns
    // none either. The recorded root name shows that the document element was reached.
    EXPECT_EQ(d.env.XMLName.Local, "ENVELOPE") << c.name;
  }
}

// ---- STATUS is a float.

TEST(SafeUnmarshalTest, StatusForms) {
  const double inf = std::numeric_limits<double>::infinity();
  // Two pairs are easily confused. An empty STATUS, or none at all, reads as 0, while one that
  // holds only blanks is an error in ExactErrorTexts, because it has text to parse. A number too
  // small for a double, 1e-400, reads as 0, while one too large, 1e400, is an error. Trimming
  // covers the two-byte no-break space as well as ASCII blanks.
  struct Case {
    const char* name;
    std::string xml;
    double want;
  } cases[] = {
      {"one", Status("1"), 1},
      {"one point zero", Status("1.0"), 1},
      {"exponent form", Status("1e0"), 1},
      {"blanks and line ends trimmed", Status("\n  1 \t"), 1},
      {"no-break spaces trimmed",
       Status("\xC2\xA0"
              "1\xC2\xA0"),
       1},
      {"empty element", Status(""), 0},
      {"self-closing element", "<ENVELOPE><HEADER><STATUS/></HEADER></ENVELOPE>", 0},
      {"missing element", "<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>", 0},
      {"minus one", Status("-1"), -1},
      {"plus sign", Status("+1"), 1},
      {"leading point", Status(".5"), 0.5},
      {"trailing point", Status("5."), 5},
      {"upper-case exponent", Status("2.5E+2"), 250},
      {"underflow reads as zero", Status("1e-400"), 0},
      {"infinity", Status("Inf"), inf},
      {"minus infinity spelled out", Status("-infinity"), -inf},
      {"CDATA counts as text", Status("<![CDATA[1]]>"), 1},
      {"comment left out", Status("<!-- x -->1"), 1},
      {"child element passed over", Status("1<X>2</X>"), 1},
      {"repeated element: the last one wins",
       "<ENVELOPE><HEADER><STATUS>0</STATUS><STATUS>1</STATUS></HEADER></ENVELOPE>", 1},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.xml);
    ASSERT_FALSE(d.err.has_value()) << c.name << ": " << *d.err;
    EXPECT_EQ(d.env.Header.Status, c.want) << c.name;
  }
  // Kept out of the table because NaN compares unequal to itself, so EXPECT_EQ could never accept
  // it.
  const Decoded nan = Decode(Status("NaN"));
  ASSERT_FALSE(nan.err.has_value());
  EXPECT_TRUE(std::isnan(nan.env.Header.Status));
}

TEST(SafeUnmarshalTest, StatusSyntaxRefused) {
  // The near misses mark the edges of the accepted syntax: "NaN" is a number but "+nan" is not,
  // and "Inf" and "-infinity" are read while "infinit" is refused. A decimal comma, hexadecimal,
  // digit separators, an exponent without digits and a sign or point standing alone all fail.
  for (const char* s : {"1,0", "0x1", "1e", "e1", ".", "+", "1 2", "+nan", "infinit", "1_0"}) {
    const Decoded d = Decode(Status(s));
    EXPECT_TRUE(d.err.has_value()) << s;
  }
}

// ---- Field mapping.

TEST(SafeUnmarshalTest, HeaderTextFieldsAreKeptAsRead) {
  // TYPE gathers the text directly inside it. "a" and "b" join across the comment, the child X is
  // dropped with its text, "c" follows, and the CDATA adds "<d>" literally, which gives "abc<d>".
  // A repeated ID starts afresh and doesn't append, so the result is "second" and not
  // "firstsecond".
  const Decoded d = Decode(
      "<ENVELOPE><HEADER>"
      "<VERSION> 1 </VERSION>"
      "<TALLYREQUEST>Import &amp; Export&apos;s</TALLYREQUEST>"
      "<TYPE>a<!-- c -->b<X>dropped</X>c<![CDATA[<d>]]></TYPE>"
      "<ID>first</ID><ID>second</ID>"
      "</HEADER></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(d.env.Header.Version, " 1 ");  // texts are not trimmed
  EXPECT_EQ(d.env.Header.TallyRequest, "Import & Export's");
  EXPECT_EQ(d.env.Header.Type, "abc<d>");
  EXPECT_EQ(d.env.Header.ID, "second");
}

TEST(SafeUnmarshalTest, LineEndsInTextAreNormalised) {
  // An XML parser turns both CR LF and a lone CR into a single LF, so a value can be shorter than
  // its bytes in the reply. Code that compares such a text with its source has to allow for that.
  const Decoded d = Decode("<ENVELOPE><HEADER><ID>a\r\nb\rc</ID></HEADER></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(d.env.Header.ID, "a\nb\nc");
}

// Fields are matched by local name at each level, from the root down to LINEERROR. None of these
// prefixes is declared, and that must not fail the decoding: the parser can't be one that insists
// on declared namespaces.
TEST(SafeUnmarshalTest, PrefixesOnElementsAreIgnoredForUnnamespacedFields) {
  const Decoded d = Decode(
      "<UDF:ENVELOPE><X:HEADER><Y:ID>id</Y:ID></X:HEADER><BODY><UDF:DATA>"
      "<UDF:LINEERROR>boom</UDF:LINEERROR></UDF:DATA></BODY></UDF:ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(d.env.Header.ID, "id");
  EXPECT_EQ(d.env.Body.Data.LineError, "boom");
}

// XMLName keeps what field matching ignores. A declared prefix is replaced by its URI, while an
// undeclared one stands in for the namespace itself, so "UDF" in Space means that no declaration
// was in force. The xml prefix is bound by the XML namespaces standard and needs no declaration.
TEST(SafeUnmarshalTest, NamesKeepTheirNamespace) {
  struct Case {
    const char* name;
    std::string xml;
    std::string wantSpace;
  } cases[] = {
      {"plain", "<ENVELOPE/>", ""},
      {"undeclared prefix names itself", "<UDF:ENVELOPE/>", "UDF"},
      {"declared prefix gives its URI", "<U:ENVELOPE xmlns:U=\"TallyUDF\"/>", "TallyUDF"},
      {"default namespace", "<ENVELOPE xmlns=\"urn:tally\"/>", "urn:tally"},
      {"xml prefix", "<xml:ENVELOPE/>", "http://www.w3.org/XML/1998/namespace"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.xml);
    ASSERT_FALSE(d.err.has_value()) << c.name << ": " << *d.err;
    EXPECT_EQ(d.env.XMLName.Space, c.wantSpace) << c.name;
    EXPECT_EQ(d.env.XMLName.Local, "ENVELOPE") << c.name;
  }

  // A declaration holds for its element and what is inside, not for siblings.
  const Decoded m = Decode(
      "<ENVELOPE><BODY><DATA>"
      "<UDF:TALLYMESSAGE xmlns:UDF=\"TallyUDF\"/>"
      "<UDF:TALLYMESSAGE/>"
      "<TALLYMESSAGE/>"
      "</DATA></BODY></ENVELOPE>");
  ASSERT_FALSE(m.err.has_value()) << *m.err;
  ASSERT_EQ(m.env.Body.Data.TallyMessages.size(), 3u);
  EXPECT_EQ(m.env.Body.Data.TallyMessages[0].XMLName.Space, "TallyUDF");
  EXPECT_EQ(m.env.Body.Data.TallyMessages[1].XMLName.Space, "UDF");
  EXPECT_EQ(m.env.Body.Data.TallyMessages[2].XMLName.Space, "");
  EXPECT_EQ(m.env.Body.Data.TallyMessages[0].XMLName.Local, "TALLYMESSAGE");
}

TEST(SafeUnmarshalTest, DataAndImportData) {
  // The document sets traps around the real fields: a DATA inside DESC and a LINEERROR inside an
  // unknown element. Had either been read, LineError would hold its sentence, or the later empty
  // LINEERROR would not be seen as the only one.
  const Decoded d = Decode(
      "<ENVELOPE><BODY>"
      "<DESC><DATA><LINEERROR>inside DESC: never read</LINEERROR></DATA></DESC>"
      "<DATA><LINEERROR></LINEERROR><ERRORS> 3 </ERRORS>"
      "<X><LINEERROR>inside an unknown element: never read</LINEERROR></X>"
      "<IMPORTRESULT><CREATED>1</CREATED><ERRORS>2</ERRORS></IMPORTRESULT>"
      "<IMPORTRESULT><ALTERED>4</ALTERED><ERRORS></ERRORS></IMPORTRESULT>"
      "</DATA>"
      "<IMPORTDATA><LINEERROR>import &amp;amp; line</LINEERROR></IMPORTDATA>"
      "</BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  const Data& data = d.env.Body.Data;
  ASSERT_TRUE(data.LineError.has_value());  // present though empty
  EXPECT_EQ(*data.LineError, "");
  EXPECT_EQ(data.Errors, 3);
  ASSERT_TRUE(data.ImportResult.has_value());
  // The second IMPORTRESULT is read into the same record.
  EXPECT_EQ(data.ImportResult->Created, 1);
  EXPECT_EQ(data.ImportResult->Altered, 4);
  // The first IMPORTRESULT set this to 2. The empty ERRORS in the second reads as 0 and replaces
  // it, whereas Created keeps its 1 because the second has no CREATED. Merging is therefore per
  // field: only a child that appears changes its value.
  EXPECT_EQ(data.ImportResult->Errors, 0);
  EXPECT_FALSE(data.RequestData.has_value());
  EXPECT_FALSE(data.Collection.has_value());
  ASSERT_TRUE(d.env.Body.ImportData.has_value());
  EXPECT_EQ(d.env.Body.ImportData->LineError, "import &amp; line");  // decoded once
  EXPECT_FALSE(d.env.Body.ImportData->Errors.has_value());
}

// The counterpart of the empty LINEERROR in DataAndImportData: there the optional is set and holds
// "", here it is unset. Code that reads these records can tell a field Tally left empty from one
// it didn't send, and a change that fills in defaults would lose that.
TEST(SafeUnmarshalTest, AbsentOptionalsStayAbsent) {
  const Decoded d = Decode("<ENVELOPE><BODY><DATA/></BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_FALSE(d.env.Body.Data.LineError.has_value());
  EXPECT_FALSE(d.env.Body.Data.Errors.has_value());
  EXPECT_FALSE(d.env.Body.Data.ImportResult.has_value());
  EXPECT_FALSE(d.env.Body.ImportData.has_value());
}

TEST(SafeUnmarshalTest, CompaniesAndVoucherTypes) {
  const Decoded d = Decode(
      "<ENVELOPE><BODY><DATA><COLLECTION>"
      "<COMPANY NAME=\"Acme &amp; Co\"><TDLSTATUS>Loaded</TDLSTATUS><NAME>ignored</NAME></COMPANY>"
      "<VOUCHERTYPE NAME=\"Sales\"><NAME>Sales Child</NAME></VOUCHERTYPE>"
      "<VOUCHERTYPE UDF:NAME=\"Receipt\"/>"
      "<VOUCHERTYPE><NAME>Only Child</NAME></VOUCHERTYPE>"
      "</COLLECTION></DATA></BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  const Collection& c = *d.env.Body.Data.Collection;
  ASSERT_EQ(c.Companies.size(), 1u);
  // A company is named by its NAME attribute alone and its NAME child is passed over. A voucher
  // type keeps both, in NameAttr and Name, and neither fills in for the other when it is absent.
  EXPECT_EQ(c.Companies[0].Name, "Acme & Co");
  EXPECT_EQ(c.Companies[0].TdlStatus, "Loaded");
  ASSERT_EQ(c.VoucherTypes.size(), 3u);
  EXPECT_EQ(c.VoucherTypes[0].NameAttr, "Sales");
  EXPECT_EQ(c.VoucherTypes[0].Name, "Sales Child");
  EXPECT_EQ(c.VoucherTypes[1].NameAttr, "Receipt");  // attributes match by local name
  EXPECT_EQ(c.VoucherTypes[1].Name, "");
  EXPECT_EQ(c.VoucherTypes[2].NameAttr, "");
  EXPECT_EQ(c.VoucherTypes[2].Name, "Only Child");
}

// Each record reads only its own children: a name that one record takes is
// skipped whole under any other, and what it holds lands nowhere.
TEST(SafeUnmarshalTest, ChildNamesCountOnlyUnderTheirOwnRecord) {
  struct Case {
    const char* name;
    std::string xml;
    // A plain function pointer, so each check has to be a lambda without captures. An ASSERT that
    // fails inside one returns from that lambda only, and the loop goes on with the next case.
    void (*check)(const Envelope&);
  } cases[] = {
      {"a body under the header",
       "<ENVELOPE><HEADER><BODY><DATA><ERRORS>1</ERRORS></DATA></BODY><ID>h</ID></HEADER>"
       "</ENVELOPE>",
       [](const Envelope& e) {
         EXPECT_FALSE(e.Body.Data.Errors.has_value());
         // ID follows the BODY that was skipped inside HEADER. Reading it shows that the skip
         // ended at the matching end tag and that the decoder went back to the header's own
         // children.
         EXPECT_EQ(e.Header.ID, "h");
       }},
      {"header fields under the body",
       "<ENVELOPE><BODY><VERSION>1</VERSION><STATUS>1</STATUS><TYPE>t</TYPE></BODY></ENVELOPE>",
       [](const Envelope& e) {
         EXPECT_EQ(e.Header.Version, "");
         EXPECT_EQ(e.Header.Status, 0);
         EXPECT_EQ(e.Header.Type, "");
       }},
      {"a collection outside DATA",
       "<ENVELOPE><BODY><COLLECTION><VOUCHER><GUID>g</GUID></VOUCHER></COLLECTION></BODY>"
       "</ENVELOPE>",
       [](const Envelope& e) { EXPECT_FALSE(e.Body.Data.Collection.has_value()); }},
      {"counters under DATA, LINEERROR under IMPORTRESULT",
       "<ENVELOPE><BODY><DATA><CREATED>5</CREATED>"
       "<IMPORTRESULT><LINEERROR>x</LINEERROR><ALTERED>2</ALTERED></IMPORTRESULT>"
       "</DATA></BODY></ENVELOPE>",
       [](const Envelope& e) {
         ASSERT_TRUE(e.Body.Data.ImportResult.has_value());
         // CREATED stood directly under DATA and ALTERED inside IMPORTRESULT. Only the second is
         // this record's child, so Created stays 0 although the same name appeared one level up.
         EXPECT_EQ(e.Body.Data.ImportResult->Created, 0);
         EXPECT_EQ(e.Body.Data.ImportResult->Altered, 2);
         EXPECT_FALSE(e.Body.Data.LineError.has_value());
       }},
      {"a voucher straight under DATA and under REQUESTDATA",
       "<ENVELOPE><BODY><DATA><VOUCHER><GUID>a</GUID></VOUCHER>"
       "<REQUESTDATA><VOUCHER><GUID>b</GUID></VOUCHER><TALLYMESSAGE/></REQUESTDATA>"
       "</DATA></BODY></ENVELOPE>",
       [](const Envelope& e) {
         EXPECT_TRUE(e.Body.Data.TallyMessages.empty());
         EXPECT_FALSE(e.Body.Data.Collection.has_value());
         ASSERT_TRUE(e.Body.Data.RequestData.has_value());
         ASSERT_EQ(e.Body.Data.RequestData->TallyMessages.size(), 1u);
         // REQUESTDATA takes messages and no vouchers of its own, so "b" is not picked up. The
         // empty TALLYMESSAGE still adds an entry whose voucher has no values, which is why the
         // list has one element and the GUID is empty.
         EXPECT_EQ(e.Body.Data.RequestData->TallyMessages[0].Voucher.GUID, "");
       }},
      {"voucher fields under a company, company fields under a voucher type",
       "<ENVELOPE><BODY><DATA><COLLECTION>"
       "<COMPANY><GUID>g</GUID><NAME>n</NAME></COMPANY>"
       "<VOUCHERTYPE><TDLSTATUS>s</TDLSTATUS></VOUCHERTYPE>"
       "</COLLECTION></DATA></BODY></ENVELOPE>",
       [](const Envelope& e) {
         const Collection& c = *e.Body.Data.Collection;
         ASSERT_EQ(c.Companies.size(), 1u);
         EXPECT_EQ(c.Companies[0].Name, "");
         EXPECT_TRUE(c.Vouchers.empty());
         ASSERT_EQ(c.VoucherTypes.size(), 1u);
         EXPECT_EQ(c.VoucherTypes[0].Name, "");
       }},
      {"a voucher's fields under its key list, a key outside it",
       InCollection("<VOUCHER><TORVERPKEY>k0</TORVERPKEY><NAME>n</NAME>"
                    "<TORVERPKEY.LIST><GUID>g</GUID><TORVERPKEY>k1</TORVERPKEY></TORVERPKEY.LIST>"
                    "</VOUCHER>"),
       [](const Envelope& e) {
         const TallyVoucher& v = e.Body.Data.Collection->Vouchers.at(0);
         EXPECT_EQ(v.GUID, "");
         // Only k1 stood inside the list element. k0, straight under VOUCHER, is not added to
         // Keys, and the GUID inside the list did not become the voucher's.
         EXPECT_EQ(v.TorvErpKeyList.Keys, std::vector<std::string>{"k1"});
       }},
  };
  for (const Case& c : cases) {
    // The check functions don't know which case they serve, so the trace is what puts the case's
    // name into their failure messages.
    SCOPED_TRACE(c.name);
    const Decoded d = Decode(c.xml);
    ASSERT_FALSE(d.err.has_value()) << *d.err;
    c.check(d.env);
  }
}

// ---- The voucher step.

TEST(VoucherStepTest, Fields) {
  // Record names and element names differ in places: ISCOSTCENTRE fills IsCostCenter and
  // VOUCHERTYPENAME fills VoucherType. The VCHTYPE attribute carries a different value, "x", to
  // show that it doesn't supply the type.
  const Decoded d = Decode(InCollection(
      "<VOUCHER REMOTEID=\"r-1\" OBJVIEW=\"Invoice Voucher View\" ACTION=\"Create\" VCHTYPE=\"x\">"
      "<GUID>g-1</GUID><VOUCHERNUMBER> 42 </VOUCHERNUMBER><ISINVOICE>Yes</ISINVOICE>"
      "<DATE>20240401</DATE><NARRATION>paid &lt;cash&gt;</NARRATION>"
      "<ISCOSTCENTRE>No</ISCOSTCENTRE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
      "<PARTYNAME></PARTYNAME><ALLLEDGERENTRIES.LIST><DATE>nested: ignored</DATE>"
      "</ALLLEDGERENTRIES.LIST></VOUCHER>"));
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  const TallyVoucher& v = OnlyVoucher(d);
  EXPECT_EQ(v.RemoteID, "r-1");
  EXPECT_EQ(v.ObjView, "Invoice Voucher View");
  EXPECT_EQ(v.Action, "Create");
  EXPECT_EQ(v.GUID, "g-1");
  EXPECT_EQ(v.VoucherNumber, " 42 ");
  EXPECT_EQ(v.IsInvoice, "Yes");
  // The DATE inside ALLLEDGERENTRIES.LIST comes later in the document. If a nested element counted
  // as the voucher's own, the rule that the last one wins would leave "nested: ignored" here.
  EXPECT_EQ(v.Date, "20240401");
  EXPECT_EQ(v.Narration, "paid <cash>");
  EXPECT_EQ(v.IsCostCenter, "No");
  EXPECT_EQ(v.VoucherType, "Sales");
  // PartyName is optional, unlike the plain strings above, so an empty PARTYNAME has to be told
  // from an absent one. The ASSERT guards the dereference that follows.
  ASSERT_TRUE(v.PartyName.has_value());
  EXPECT_EQ(*v.PartyName, "");
}

// RemoteID has two sources and one order: the REMOTEID attribute when it isn't blank, otherwise
// the REMOTEID element. Either is trimmed, unlike VoucherNumber, which keeps its blanks. A prefix
// on the attribute or the element makes no difference. With neither source the id is empty and the
// decoding still succeeds, so an empty id is a value callers have to handle.
TEST(VoucherStepTest, RemoteIdSources) {
  struct Case {
    const char* name;
    std::string voucher;
    std::string want;
  } cases[] = {
      {"attribute", "<VOUCHER REMOTEID=\"a-1\"/>", "a-1"},
      {"attribute trimmed", "<VOUCHER REMOTEID=\"  a-1 \"/>", "a-1"},
      {"element", "<VOUCHER><REMOTEID> e-1\n</REMOTEID></VOUCHER>", "e-1"},
      {"blank attribute falls back to the element",
       "<VOUCHER REMOTEID=\"  \"><REMOTEID> e-2 </REMOTEID></VOUCHER>", "e-2"},
      {"both filled: the attribute wins",
       "<VOUCHER REMOTEID=\"a-3\"><REMOTEID>e-3</REMOTEID></VOUCHER>", "a-3"},
      {"prefixed attribute", "<VOUCHER UDF:REMOTEID=\"p-1\"/>", "p-1"},
      {"prefixed element", "<VOUCHER><UDF:REMOTEID>p-2</UDF:REMOTEID></VOUCHER>", "p-2"},
      {"neither", "<VOUCHER><GUID>g</GUID></VOUCHER>", ""},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(InCollection(c.voucher));
    ASSERT_FALSE(d.err.has_value()) << c.name << ": " << *d.err;
    EXPECT_EQ(OnlyVoucher(d).RemoteID, c.want) << c.name;
  }
}

// TorvErpKey() first takes the first item of the key list that isn't blank, trimmed. Failing that,
// it uses what a pattern search over the voucher's inner XML found. The search stops at its first
// match, even a blank one: with a list holding only " " and a later key "late", the list gives
// nothing, the search meets the list's blank key first, and the result is empty.
TEST(VoucherStepTest, ErpKeySources) {
  struct Case {
    const char* name;
    std::string voucher;
    // The expected text shows which route found the key. A key from the list has passed through
    // the parser, so "A&amp;B" arrives as "A&B". The search works on markup as it was sent, so the
    // same key keeps its reference, and it can also match inside comments, CDATA and instructions,
    // where the parser sees no element. Case is ignored by Unicode folding, so the three-byte
    // Kelvin sign stands for K. Any key in this column is trimmed.
    std::string want;
  } cases[] = {
      {"key list",
       "<VOUCHER><TORVERPKEY.LIST><TORVERPKEY> K1 </TORVERPKEY></TORVERPKEY.LIST>"
       "</VOUCHER>",
       "K1"},
      {"first non-blank item of the list",
       "<VOUCHER><TORVERPKEY.LIST TYPE=\"String\"><TORVERPKEY> </TORVERPKEY>"
       "<TORVERPKEY>K2</TORVERPKEY><TORVERPKEY>K3</TORVERPKEY></TORVERPKEY.LIST></VOUCHER>",
       "K2"},
      {"UDF list and key, prefix declared",
       "<VOUCHER xmlns:UDF=\"TallyUDF\"><UDF:TORVERPKEY.LIST><UDF:TORVERPKEY>U1</UDF:TORVERPKEY>"
       "</UDF:TORVERPKEY.LIST></VOUCHER>",
       "U1"},
      {"UDF list and key, prefix undeclared",
       "<VOUCHER><UDF:TORVERPKEY.LIST><UDF:TORVERPKEY>U2</UDF:TORVERPKEY></UDF:TORVERPKEY.LIST>"
       "</VOUCHER>",
       "U2"},
      {"key decoded from a list",
       "<VOUCHER><TORVERPKEY.LIST><TORVERPKEY>A&amp;B</TORVERPKEY>"
       "</TORVERPKEY.LIST></VOUCHER>",
       "A&B"},
      {"key found deeper by the pattern search",
       "<VOUCHER><UDF:X.LIST><UDF:TORVERPKEY TYPE=\"String\"> S1 </UDF:TORVERPKEY></UDF:X.LIST>"
       "</VOUCHER>",
       "S1"},
      {"pattern search keeps references as written",
       "<VOUCHER><X><TORVERPKEY>A&amp;B</TORVERPKEY></X></VOUCHER>", "A&amp;B"},
      {"only the first match counts, even when empty",
       "<VOUCHER><X><TORVERPKEY>  </TORVERPKEY></X><Y><TORVERPKEY>late</TORVERPKEY></Y></VOUCHER>",
       ""},
      {"blank list items: the search finds the blank key first",
       "<VOUCHER><TORVERPKEY.LIST><TORVERPKEY> </TORVERPKEY></TORVERPKEY.LIST>"
       "<X><TORVERPKEY>late</TORVERPKEY></X></VOUCHER>",
       ""},
      {"pattern ignores case", "<VOUCHER><X><udf:TorvErpKey>c1</udf:TorvErpKey></X></VOUCHER>",
       "c1"},
      // The search runs over the raw inner text, comments and CDATA included,
      // where the two tags need not agree.
      {"prefixes and case of the two tags are independent",
       "<VOUCHER><!-- <UDF:torverpkey>c2</TORVERPKEY> --></VOUCHER>", "c2"},
      {"inside CDATA", "<VOUCHER><X><![CDATA[<TORVERPKEY>c5</udf:TORVERPKEY>]]></X></VOUCHER>",
       "c5"},
      {"inside a processing instruction",
       "<VOUCHER><X><?note <TORVERPKEY>c6</TORVERPKEY>?></X></VOUCHER>", "c6"},
      {"in an element no field takes, deep down",
       "<VOUCHER><A.LIST><B><Udf:TorVerPKey>c7</Udf:TorVerPKey></B></A.LIST></VOUCHER>", "c7"},
      {"Kelvin sign matches K",
       "<VOUCHER><X><TORVERP\xE2\x84\xAA"
       "EY>c3</TORVERP\xE2\x84\xAA"
       "EY></X></VOUCHER>",
       "c3"},
      {"attributes after a line feed",
       "<VOUCHER><X><TORVERPKEY\nA=\"1\">c4</TORVERPKEY></X>"
       "</VOUCHER>",
       "c4"},
      {"a longer tag name does not match",
       "<VOUCHER><X><TORVERPKEYS>no</TORVERPKEYS></X></VOUCHER>", ""},
      {"text spanning lines", "<VOUCHER><X><TORVERPKEY>\n line \n</TORVERPKEY></X></VOUCHER>",
       "line"},
      {"the voucher's own attributes are not searched",
       "<VOUCHER A=\"&lt;TORVERPKEY&gt;no&lt;/TORVERPKEY&gt;\"/>", ""},
      {"no key anywhere", "<VOUCHER><GUID>g</GUID></VOUCHER>", ""},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(InCollection(c.voucher));
    ASSERT_FALSE(d.err.has_value()) << c.name << ": " << *d.err;
    EXPECT_EQ(OnlyVoucher(d).TorvErpKey(), c.want) << c.name;
  }
}

TEST(VoucherStepTest, PrefixedListsLandInTheFirstList) {
  const Decoded d = Decode(InCollection(
      "<VOUCHER><UDF:TORVERPKEY.LIST><UDF:TORVERPKEY>U</UDF:TORVERPKEY></UDF:TORVERPKEY.LIST>"
      "<TORVERPKEY.LIST><TORVERPKEY>P</TORVERPKEY></TORVERPKEY.LIST></VOUCHER>"));
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  const TallyVoucher& v = OnlyVoucher(d);
  // Keys of both lists gather in one record in document order, since the lists differ only by a
  // prefix and fields go by local name. "U" is therefore the key the voucher reports.
  EXPECT_EQ(v.TorvErpKeyList.Keys, (std::vector<std::string>{"U", "P"}));
  EXPECT_TRUE(v.TorvErpKeyListPrefixed.Keys.empty());
  // The search would have matched "U" in the inner XML. The fallback is empty nonetheless, so it
  // is filled only when the lists gave no key.
  EXPECT_EQ(v.torvErpKeyFallback, "");
}

TEST(VoucherStepTest, KeyFromThePrefixedListWhenTheFirstHasNone) {
  // Built by hand, because the decoding in the test above put prefixed keys into the first list
  // and left the second empty. The order under test is first list, prefixed list, fallback, with
  // blank items skipped: " " and "" are passed over in the first list, "" in the second, and " P1
  // " is returned trimmed. Once the second list is cleared, "F" is reached.
  TallyVoucher v;
  v.TorvErpKeyList.Keys = {" ", ""};
  v.TorvErpKeyListPrefixed.Keys = {"", " P1 "};
  v.torvErpKeyFallback = "F";
  EXPECT_EQ(v.TorvErpKey(), "P1");
  v.TorvErpKeyListPrefixed.Keys.clear();
  EXPECT_EQ(v.TorvErpKey(), "F");
}

TEST(VoucherStepTest, InnerTextIsFoundAfterAProlog) {
  // The search runs over the byte range between the voucher's tags; a prolog
  // before the document element must not shift it.
  const Decoded d = Decode(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- exported by Tally -->\nreply follows\n" +
      InCollection("<VOUCHER><X><TORVERPKEY>after-prolog</TORVERPKEY></X></VOUCHER>"));
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(OnlyVoucher(d).TorvErpKey(), "after-prolog");
}

TEST(VoucherStepTest, RepeatedVoucherInAMessageReplacesTheFields) {
  const Decoded d = Decode(
      "<ENVELOPE><BODY><DATA><TALLYMESSAGE>"
      "<VOUCHER REMOTEID=\"r1\"><VOUCHERNUMBER>1</VOUCHERNUMBER><PARTYNAME>P</PARTYNAME>"
      "<X><TORVERPKEY>found-in-first</TORVERPKEY></X></VOUCHER>"
      "<VOUCHER><DATE>20240102</DATE></VOUCHER>"
      "</TALLYMESSAGE></DATA></BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  ASSERT_EQ(d.env.Body.Data.TallyMessages.size(), 1u);
  const TallyVoucher& v = d.env.Body.Data.TallyMessages[0].Voucher;
  // A message has room for one voucher, so the second VOUCHER takes the place of the first. Unlike
  // a repeated IMPORTRESULT, it doesn't merge: the id, number and party name of the first are gone
  // although the second has none of them.
  EXPECT_EQ(v.RemoteID, "");
  EXPECT_EQ(v.VoucherNumber, "");
  EXPECT_FALSE(v.PartyName.has_value());
  EXPECT_EQ(v.Date, "20240102");
  // The key the search found is left as it was: the second voucher had none.
  EXPECT_EQ(v.TorvErpKey(), "found-in-first");
}

// ---- RegisterVouchers.

TEST(RegisterVouchersTest, FixedOrder) {
  // The document order differs from the listing order on purpose.
  const Decoded d = Decode(
      "<ENVELOPE><BODY>"
      "<IMPORTDATA>"
      "<REQUESTDATA><TALLYMESSAGE><VOUCHER><VOUCHERNUMBER>9</VOUCHERNUMBER></VOUCHER>"
      "</TALLYMESSAGE></REQUESTDATA>"
      "<TALLYMESSAGE><VOUCHER><VOUCHERNUMBER>8</VOUCHERNUMBER></VOUCHER></TALLYMESSAGE>"
      "<COLLECTION><VOUCHER><VOUCHERNUMBER>7</VOUCHERNUMBER></VOUCHER></COLLECTION>"
      "</IMPORTDATA>"
      "<DATA>"
      "<REQUESTDATA><TALLYMESSAGE><VOUCHER><VOUCHERNUMBER>6</VOUCHERNUMBER></VOUCHER>"
      "</TALLYMESSAGE></REQUESTDATA>"
      "<TALLYMESSAGE><VOUCHER><VOUCHERNUMBER>3</VOUCHERNUMBER></VOUCHER></TALLYMESSAGE>"
      "<TALLYMESSAGE><LEDGER NAME=\"no voucher\"/></TALLYMESSAGE>"
      "<COLLECTION><VOUCHER><VOUCHERNUMBER>1</VOUCHERNUMBER></VOUCHER>"
      "<VOUCHER><VOUCHERNUMBER>2</VOUCHERNUMBER></VOUCHER></COLLECTION>"
      "<TALLYMESSAGE><VOUCHER><VOUCHERNUMBER>5</VOUCHERNUMBER></VOUCHER></TALLYMESSAGE>"
      "</DATA>"
      "</BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  // The numbers name the listing order. DATA comes before IMPORTDATA, and within each the order is
  // COLLECTION, then the messages, then the messages of REQUESTDATA: 1 and 2, then 3, "" and 5,
  // then 6; after that 7, 8 and 9. The empty entry is the message that holds only a LEDGER, so a
  // message without a voucher still takes a place in the list.
  const std::vector<std::string> want{"1", "2", "3", "", "5", "6", "7", "8", "9"};
  auto numbers = [](const std::vector<TallyVoucher>& vouchers) {
    std::vector<std::string> out;
    for (const auto& v : vouchers) out.push_back(v.VoucherNumber);
    return out;
  };
  EXPECT_EQ(numbers(RegisterVouchers(d.env)), want);
  // Taking the vouchers out of the envelope lists them in the same order.
  Envelope taken = d.env;
  // The rvalue form may empty the envelope it is given. It therefore gets a copy, which is not
  // read again.
  EXPECT_EQ(numbers(RegisterVouchers(std::move(taken))), want);
}

TEST(RegisterVouchersTest, NoVouchers) {
  const Decoded d = Decode("<ENVELOPE><BODY><DATA><COLLECTION/></DATA></BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_TRUE(RegisterVouchers(d.env).empty());
  // A default Envelope has neither a Collection nor an ImportData, so listing must cope with both
  // optionals being unset.
  EXPECT_TRUE(RegisterVouchers(Envelope{}).empty());
}

// ---- A large reply: text, tags and voucher bodies cross the reader's
// internal chunk boundaries.

TEST(SafeUnmarshalTest, LargeRegister) {
  constexpr int kVouchers = 30000;
  std::string xml = "<ENVELOPE><BODY><DATA><COLLECTION>";
  // Narration lengths cycle from 0 to 96, so tags and values fall at shifting offsets against any
  // fixed chunk size. The key sits in X.LIST, which is no key list, so each voucher also depends
  // on its inner byte range being cut exactly: a range off by a few vouchers would yield another
  // voucher's key.
  for (int i = 0; i < kVouchers; ++i) {
    const std::string n = std::to_string(i);
    xml += "<VOUCHER REMOTEID=\"uuid-" + n + "\"><VOUCHERNUMBER>" + n +
           "</VOUCHERNUMBER><NARRATION>" + std::string(static_cast<size_t>(i % 97), 'n') +
           "</NARRATION><X.LIST><UDF:TORVERPKEY>key-" + n + "</UDF:TORVERPKEY></X.LIST></VOUCHER>";
  }
  xml += "</COLLECTION></DATA></BODY></ENVELOPE>";
  // Keeps the test honest: if the vouchers were made smaller, the reply might no longer cross the
  // chunk boundaries it is meant to cross.
  ASSERT_GT(xml.size(), size_t{3} << 20);
  const Decoded d = Decode(xml);
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  const auto vouchers = RegisterVouchers(d.env);
  ASSERT_EQ(vouchers.size(), static_cast<size_t>(kVouchers));
  // Mismatches are counted and checked once, because a shift in the data would otherwise print a
  // failure for each of up to 30000 vouchers.
  int wrong = 0;
  for (int i = 0; i < kVouchers; ++i) {
    const std::string n = std::to_string(i);
    const TallyVoucher& v = vouchers[static_cast<size_t>(i)];
    if (v.VoucherNumber != n || v.RemoteID != "uuid-" + n || v.TorvErpKey() != "key-" + n ||
        v.Narration.size() != static_cast<size_t>(i % 97)) {
      ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0);
}

// ---- The classic import reply: a RESPONSE document of counters.

const char kNotEnvelope[] = "expected element type <ENVELOPE> but have <RESPONSE>";

// The classic reading in one line: the counters in IMPORTRESULT's order,
// then the line error.
std::string ClassicDigest(const Envelope& env) {
  // "none" means that no classic reading was kept, which differs from a reading whose counters are
  // all 0.
  if (!env.Classic) return "none";
  const ClassicResponse& c = *env.Classic;
  const ImportResult& n = c.Counts;
  // HasCounters is printed apart from the values because zeros alone can't tell the two states
  // apart: an empty CREATED gives "counters" with eight zeros, and a lone LINEERROR gives "no
  // counters" with the same eight.
  std::string out = c.HasCounters ? "counters" : "no counters";
  for (const int64_t v : {n.Created, n.Altered, n.Deleted, n.Combined, n.Ignored, n.Errors,
                          n.Cancelled, n.Exceptions}) {
    out += " " + std::to_string(v);
  }
  if (c.LineError) out += " | " + *c.LineError;
  return out;
}

// A RESPONSE still fails the decoding with the same text, whatever it holds;
// read whole and well-formed, its counters and first line error are kept.
TEST(ClassicResponseTest, CountersAndLineErrors) {
  // In the first case the elements hold 1 to 10 in order, and the digest skips 4 and 5: LASTVCHID
  // and LASTMID are not kept as counts, although LASTMID alone is enough to set HasCounters.
  // DESC's CREATED of 9 is a level too deep and doesn't count, nor does the text beside it.
  struct Case {
    const char* name;
    std::string xml;
    // In the line error case the empty LINEERROR is passed over and the second is taken: cleaning
    // deletes "&#4;", the parser turns "&amp;amp;" into "&amp;", and the outer blanks stay, which
    // gives " a &amp; b ". The third is ignored. One departure is enough for "none", even after
    // good counters: a sentence directly in RESPONSE, text or another element after it, a missing
    // end tag, or a counter that doesn't parse.
    std::string want;
  } cases[] = {
      {"Tally's layout",
       "<RESPONSE>\r\n <CREATED>1</CREATED>\r\n <ALTERED>2</ALTERED>\r\n <DELETED>3</DELETED>\r\n"
       " <LASTVCHID>4</LASTVCHID>\r\n <LASTMID>5</LASTMID>\r\n <COMBINED>6</COMBINED>\r\n"
       " <IGNORED>7</IGNORED>\r\n <ERRORS>8</ERRORS>\r\n <CANCELLED>9</CANCELLED>\r\n"
       " <EXCEPTIONS>10</EXCEPTIONS>\r\n</RESPONSE>\r\n",
       "counters 1 2 3 6 7 8 9 10"},
      {"numbers with a leading blank",
       "<RESPONSE><CREATED> 1</CREATED><ERRORS>\t2 </ERRORS></RESPONSE>",
       "counters 1 0 0 0 0 2 0 0"},
      {"empty counters read as 0", "<RESPONSE><CREATED/><ERRORS></ERRORS></RESPONSE>",
       "counters 0 0 0 0 0 0 0 0"},
      {"LASTMID alone is a counter", "<RESPONSE><LASTMID>12</LASTMID></RESPONSE>",
       "counters 0 0 0 0 0 0 0 0"},
      {"the first line error with text, as read",
       "<RESPONSE><LINEERROR/><LINEERROR> a &amp;amp; b&#4; </LINEERROR><LINEERROR>c</LINEERROR>"
       "<ERRORS>1</ERRORS></RESPONSE>",
       "counters 0 0 0 0 0 1 0 0 |  a &amp; b "},
      {"a line error alone", "<RESPONSE><LINEERROR>x</LINEERROR></RESPONSE>",
       "no counters 0 0 0 0 0 0 0 0 | x"},
      {"a prefix, attributes and other children",
       "<T:RESPONSE xmlns:T=\"urn:t\" V=\"1\"><DESC><CREATED>9</CREATED>text</DESC>\r\n\t"
       "<T:CREATED>1</T:CREATED></T:RESPONSE>",
       "counters 1 0 0 0 0 0 0 0"},
      {"a prolog and a comment after it",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<RESPONSE><CREATED>1</CREATED>"
       "</RESPONSE>\r\n<!-- end --><?pi?>\r\n",
       "counters 1 0 0 0 0 0 0 0"},
      // Not the classic reply: the plain reply's rule reads these.
      {"a sentence", "<RESPONSE>Unknown Request</RESPONSE>", "none"},
      {"a sentence beside counters", "<RESPONSE><CREATED>1</CREATED>Saved.</RESPONSE>", "none"},
      {"a sentence in CDATA", "<RESPONSE><![CDATA[Saved.]]><CREATED>1</CREATED></RESPONSE>",
       "none"},
      {"empty", "<RESPONSE/>", "none"},
      {"blank line errors only", "<RESPONSE><LINEERROR> </LINEERROR><LINEERROR/></RESPONSE>",
       "none"},
      {"counters a level down", "<RESPONSE><DATA><CREATED>1</CREATED></DATA></RESPONSE>", "none"},
      {"lower-case counters", "<RESPONSE><created>1</created></RESPONSE>", "none"},
      {"two RESPONSE elements",
       "<RESPONSE><CREATED>1</CREATED></RESPONSE><RESPONSE><ERRORS>1</ERRORS></RESPONSE>", "none"},
      {"text after it", "<RESPONSE><CREATED>1</CREATED></RESPONSE> x", "none"},
      {"cut short", "<RESPONSE><CREATED>1</CREATED>", "none"},
      {"a counter that is no number", "<RESPONSE><CREATED>1</CREATED><ERRORS>x</ERRORS></RESPONSE>",
       "none"},
      {"an entity the decoding refuses", "<RESPONSE><CREATED>1</CREATED>&nbsp;</RESPONSE>", "none"},
  };
  for (const auto& c : cases) {
    const Decoded d = Decode(c.xml);
    EXPECT_EQ(d.err, std::optional<std::string>(kNotEnvelope)) << c.name;
    EXPECT_EQ(ClassicDigest(d.env), c.want) << c.name;
    EXPECT_EQ(RegisterVouchers(d.env).size(), 0u) << c.name;
  }
}

// Only a document element RESPONSE is read so: one deep inside an ENVELOPE is
// passed over, one in lower case is no RESPONSE.
TEST(ClassicResponseTest, OnlyTheDocumentElement) {
  Decoded d = Decode(
      "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><RESPONSE><CREATED>1</CREATED>"
      "</RESPONSE></DATA></BODY></ENVELOPE>");
  EXPECT_FALSE(d.err.has_value());
  EXPECT_EQ(ClassicDigest(d.env), "none");
  d = Decode("<response><CREATED>1</CREATED></response>");
  EXPECT_EQ(d.err,
            std::optional<std::string>("expected element type <ENVELOPE> but have <response>"));
  EXPECT_EQ(ClassicDigest(d.env), "none");
}

// ---- Shapes that Tally's own files show.

std::string ReadTestData(const std::string& name) {
  // Binary mode and a stream-buffer iterator keep NULs, CRs and blanks as they are in the file,
  // which a UTF-16 fixture needs. A file that can't be opened fails the check but still returns an
  // empty string.
  std::ifstream in(std::string(LR_TESTDATA_DIR) + "/gateway/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Day Book as Tally exports it: UTF-16LE after a mark, CR LF line ends, the
// vouchers in IMPORTDATA's messages, &#4; before "Not Applicable", a CR LF
// inside a narration and a message without a voucher (a company's).
TEST(TallyShapesTest, Utf16DayBookWithCrLf) {
  const std::string body = ReadTestData("daybook_utf16le_crlf.xml");
  // These two checks are about the fixture and not the decoder. If an editor or a checkout rewrote
  // the file's encoding or line ends, the test stops here with a clear cause and doesn't go on to
  // pass on easier input. The lengths are given because the CR LF pattern contains NULs.
  ASSERT_EQ(body.substr(0, 2), std::string("\xFF\xFE", 2));
  ASSERT_NE(body.find(std::string("\r\0\n\0", 4)), std::string::npos);
  // Goes through ReplyReader with the bytes as received, so that the conversion from UTF-16 is
  // covered as well; the documents handed to Decode are UTF-8. The order is fixed: feed the whole
  // reply, call Unmarshal, and only then look at Decoded().
  ReplyReader reply;
  ReadWholeReply(TallyCallResult{body, std::nullopt}, reply);
  ASSERT_EQ(reply.Unmarshal(), std::nullopt);
  const Envelope& env = reply.Decoded();
  EXPECT_EQ(env.Header.TallyRequest, "Import Data");
  ASSERT_TRUE(env.Body.ImportData.has_value());
  const std::vector<TallyVoucher> vouchers = RegisterVouchers(env);
  ASSERT_EQ(vouchers.size(), 3u);
  EXPECT_EQ(vouchers[0].RemoteID, "5b0c7e12-3f4a-4d8e-a6b1-2c9d0e7f4a10-00000003");
  EXPECT_EQ(vouchers[0].VoucherNumber, "3");
  EXPECT_EQ(vouchers[0].VoucherType, "Receipt");
  EXPECT_EQ(vouchers[0].Date, "20240402");
  // XML reads a CR LF in text as one line feed.
  EXPECT_EQ(vouchers[0].Narration, "Cheque 004417 received\nfor the April bill");
  // The leading blank survives because only ids, keys and numbers are trimmed. Code that matches a
  // party name against another source has to deal with it.
  EXPECT_EQ(vouchers[0].PartyName, std::optional<std::string>(" Hill & Dale Stores"));
  // References to CR and LF are deleted, not decoded.
  EXPECT_EQ(vouchers[1].Narration, "Being rent for Aprilpaid in cash");
  EXPECT_EQ(vouchers[1].VoucherType, "Journal");
  // A message without a VOUCHER is listed as an empty one, as in FixedOrder, so a register can
  // contain records without an id.
  EXPECT_EQ(vouchers[2].RemoteID, "");
}

// Raw control bytes (Tally separates a STATKEY's parts with 0x05) are
// dropped, as are references to CR and LF inside an address; numbers may
// come with a leading blank.
TEST(TallyShapesTest, ControlBytesReferencesAndBlankNumbers) {
  const Decoded d = Decode(
      "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS> 1</STATUS></HEADER><BODY><DATA>"
      "<ERRORS> 2</ERRORS><IMPORTRESULT><CREATED> 1</CREATED></IMPORTRESULT><COLLECTION>"
      "<VOUCHER REMOTEID=\"r\x05-1\"><NARRATION>2024\x05"
      "1036\x05Outward Invoice</NARRATION>"
      "<ADDRESS.LIST TYPE=\"String\"><ADDRESS>14 Canal Street&#13;&#10;Nashik</ADDRESS>"
      "</ADDRESS.LIST><PARTYNAME>14 Canal Street&#13;&#10;Nashik</PARTYNAME>"
      "<ALTERID> 4</ALTERID></VOUCHER></COLLECTION></DATA></BODY></ENVELOPE>");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(d.env.Header.Status, 1);
  EXPECT_EQ(d.env.Body.Data.Errors, std::optional<int64_t>(2));
  ASSERT_TRUE(d.env.Body.Data.ImportResult.has_value());
  EXPECT_EQ(d.env.Body.Data.ImportResult->Created, 1);
  const TallyVoucher& v = OnlyVoucher(d);
  // Dropping 0x05 leaves no gap behind: "r", 0x05 and "-1" become "r-1", and below it "2024" and
  // "1036" run together as "20241036". The party name shows the same for deleted references, with
  // "Street" and "Nashik" touching.
  EXPECT_EQ(v.RemoteID, "r-1");
  EXPECT_EQ(v.Narration, "20241036Outward Invoice");
  EXPECT_EQ(v.PartyName, std::optional<std::string>("14 Canal StreetNashik"));
}

// Tally sometimes answers with its Import screen rendered as XML: an ENVELOPE
// of prompts, no HEADER, no BODY. It decodes, to nothing.
TEST(TallyShapesTest, ImportScreenAsXml) {
  const Decoded d = Decode(
      "\xEF\xBB\xBF<ENVELOPE>\n <LONGPROMPT>Import data</LONGPROMPT>\n"
      " <IMPORTFORMAT>XML (Data Interchange)</IMPORTFORMAT>\n <IMPORTPATH>C:\\Data</IMPORTPATH>\n"
      " <IMPORTBACKUPPATH>&#4; Root</IMPORTBACKUPPATH>\n</ENVELOPE>\n");
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(d.env.XMLName.Local, "ENVELOPE");
  // Nothing here is an error: Status is 0 because there was no HEADER, there is no line error and
  // there are no vouchers. Only the absence of content sets such a reply apart, so a caller must
  // not take a successful decode as proof of a real answer.
  EXPECT_EQ(d.env.Header.Status, 0);
  EXPECT_FALSE(d.env.Body.Data.LineError.has_value());
  EXPECT_TRUE(RegisterVouchers(d.env).empty());
  EXPECT_EQ(ClassicDigest(d.env), "none");
}

// ---- Large replies are read in pieces.

// What a decode gave, as far as the readers look.
std::string Digest(const Decoded& d) {
  // Flattening the result into one string lets a single EXPECT_EQ compare error, status, line
  // error, classic reading and vouchers together. std::to_string prints a double with six
  // decimals, so a status of 1 appears as "1.000000"; the expected strings in ParserReuseTest rely
  // on that. Fields left out here, such as the header's ID, are not compared by the tests that use
  // it.
  std::string out = d.err ? "error: " + *d.err : "ok";
  out += "|status " + std::to_string(d.env.Header.Status);
  if (d.env.Body.Data.LineError) out += "|line error " + *d.env.Body.Data.LineError;
  out += "|classic " + ClassicDigest(d.env);
  for (const TallyVoucher& v : RegisterVouchers(d.env)) {
    out += "|" + v.RemoteID + "," + v.VoucherNumber + "," + v.Narration + "," + v.TorvErpKey();
  }
  return out;
}

class PiecewiseDecodeTest : public testing::Test {};

TEST_F(PiecewiseDecodeTest, AnyPieceSizeGivesTheSameResult) {
  // The vouchers hold things that a cut could break: a two-byte character with a deleted reference
  // between its bytes, an entity, a key whose tag has an attribute, a key in a list, a key inside
  // a comment, and an element that closes itself.
  const std::string vouchers =
      "<VOUCHER REMOTEID=\" r1 \"><VOUCHERNUMBER>1</VOUCHERNUMBER><NARRATION>Caf\xC3\xA9 &amp; "
      "co\xD9&#4;\x8E</NARRATION><X><UDF:TORVERPKEY A=\"1\"> k1 </UDF:TORVERPKEY></X></VOUCHER>"
      "<VOUCHER><REMOTEID>r2</REMOTEID><TORVERPKEY.LIST><TORVERPKEY>k2</TORVERPKEY>"
      "</TORVERPKEY.LIST></VOUCHER>"
      "<VOUCHER REMOTEID=\"r3\"><!-- <TORVERPKEY>k3</TORVERPKEY> --></VOUCHER>"
      "<VOUCHER REMOTEID=\"r4\"/>";
  // Failures are here as well as successes: a wrong end tag, a bad STATUS, an unsupported version,
  // an unfinished comment, an empty reply, a wrong root, and RESPONSE documents with and without a
  // classic reading. Error texts and line numbers must not depend on where a piece ended.
  const std::string docs[] = {
      InCollection(vouchers),
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- a comment -->\n"
      "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA><LINEERROR>bad &lt;x&gt;"
      "</LINEERROR><COLLECTION>" +
          vouchers + "</COLLECTION></DATA></BODY></ENVELOPE> trailing <junk",
      "\n\n<ENVELOPE>\n<BODY>\n<DATA><COLLECTION>" + vouchers + "\n</COLLECTION>\n</BOGUS>",
      "<ENVELOPE><HEADER><STATUS>x</STATUS></HEADER></ENVELOPE>",
      "<?xml version=\"1.1\"?><ENVELOPE/>",
      "  <!-- unfinished",
      "",
      "<NAME/>",
      "<?xml version=\"1.0\"?>\r\n<RESPONSE>\r\n <LINEERROR/>\r\n <CREATED> 1</CREATED>\r\n"
      " <LINEERROR>Ledger &apos;X&#4;&apos; does not exist!</LINEERROR>\r\n"
      " <EXCEPTIONS>2</EXCEPTIONS>\r\n</RESPONSE>\r\n<!-- end -->\r\n",
      "<RESPONSE><CREATED>1</CREATED></RESPONSE><RESPONSE/>",
  };
  // Each pair is the decoder's piece size and the cleaning's buffer size. They shrink to one byte
  // and are mostly unequal, so the ends of the two buffers drift against each other and don't fall
  // together.
  const std::pair<size_t, size_t> sizes[] = {{1, 1}, {2, 3}, {5, 2}, {13, 4}, {64, 16}};
  for (const std::string& doc : docs) {
    // The reference is the same decode at default sizes. The loop therefore proves agreement only;
    // that the values themselves are right is left to the tests with written-out results.
    const std::string want = Digest(Decode(doc));
    for (const auto& [piece, staging] : sizes) {
      EXPECT_EQ(Digest(Decode(doc, piece, staging)), want)
          << doc << "\npieces " << piece << "/" << staging;
    }
  }
}

TEST_F(PiecewiseDecodeTest, PrologLongerThanAPiece) {
  // A prolog that does not end in the first piece is read whole.
  const std::string prolog =
      "<!--" + std::string(size_t{3} << 20, 'c') + "-->\n<?pi after it?><!-- and -->\n";
  Decoded d = Decode(prolog + InCollection("<VOUCHER REMOTEID=\"r\"/>"));
  ASSERT_FALSE(d.err.has_value()) << *d.err;
  EXPECT_EQ(OnlyVoucher(d).RemoteID, "r");
  // And a syntax error well into the reply still names its line.
  std::string xml = "<ENVELOPE><BODY><DATA><COLLECTION>\n";
  for (int i = 0; i < 40000; ++i) xml += "<VOUCHER REMOTEID=\"r\"><X>text</X></VOUCHER>\n";
  xml += "<VOUCHER></X></VOUCHER>";
  d = Decode(xml);
  ASSERT_TRUE(d.err.has_value());
  EXPECT_EQ(*d.err, "XML syntax error on line 40002: mismatched tag");
}

// ---- A parser serves reply after reply.

// The parser of a reply read well is reset and given to a later reply:
// whatever the reply before it, a reply decodes as on a parser of its own,
// in pieces of any size.
TEST(ParserReuseTest, AReplyDecodesAlikeWhateverCameBefore) {
  // Replies that leave a parser in different states: finished, stopped for want of input, stopped
  // at an error, refused for its depth, abandoned by an exception, or grown by a long token. Only
  // the fault case sets a probe; nullptr means none.
  struct Before {
    const char* name;
    std::string xml;
    DecodeProbe probe;
  } before[] = {
      {"a short reply read well", Status("1"), nullptr},
      {"the classic import reply",
       "<RESPONSE><CREATED>2</CREATED><LINEERROR>x</LINEERROR></RESPONSE>", nullptr},
      {"a reply cut short", "<ENVELOPE><BODY><DATA>", nullptr},
      {"a syntax error", "<ENVELOPE>\n<BODY>\n</X>", nullptr},
      {"elements nested too deep",
       "<ENVELOPE>" +
           [] {
             std::string deep;
             // Running up to and including the limit opens one element more than nestingDepth
             // allows, and ENVELOPE stands around them, so the limit is passed whether or not the
             // root counts. The elements are never closed, but the depth is exceeded first.
             for (size_t i = 0; i <= kDefaultReplyLimits.nestingDepth; ++i) deep += "<A>";
             return deep;
           }(),
       nullptr},
      {"a fault", InCollection("<VOUCHER REMOTEID=\"f\"><X/></VOUCHER>"),
       [](std::string_view local) {
         // The exception leaves the decoding in the middle of an open voucher, which is the state
         // most likely to leak handlers or depth into a later reply.
         if (local == "VOUCHER") throw std::runtime_error("probe fault");
       }},
      {"a long reply read well",
       "<ENVELOPE><BODY><DESC A=\"" + std::string(70000, 'v') + "\"/></BODY></ENVELOPE>", nullptr},
  };
  // Each handler the decoder sets shows in these: a key is looked for in a
  // voucher's inner XML only where markup (a comment, an instruction, a
  // CDATA section, a key's own tag) may hold one.
  struct After {
    std::string xml;
    std::string want;
  } after[] = {
      {InCollection("<VOUCHER REMOTEID=\"r1\"><VOUCHERNUMBER>1</VOUCHERNUMBER><NARRATION>Caf"
                    "\xC3\xA9 &amp; co</NARRATION></VOUCHER>"
                    "<VOUCHER REMOTEID=\"r2\"><!-- <TORVERPKEY>k2</TORVERPKEY> --></VOUCHER>"
                    "<VOUCHER REMOTEID=\"r3\"><?pi <TORVERPKEY>k3</TORVERPKEY>?></VOUCHER>"
                    "<VOUCHER REMOTEID=\"r4\"><![CDATA[<TORVERPKEY>k4</TORVERPKEY>]]></VOUCHER>"
                    "<VOUCHER REMOTEID=\"r5\"><UDF:TORVERPKEY>k5</UDF:TORVERPKEY></VOUCHER>"),
       "ok|status 0.000000|classic none|r1,1,Caf\xC3\xA9 & co,|r2,,,k2|r3,,,k3|r4,,,k4|r5,,,k5"},
      {"<RESPONSE><CREATED>1</CREATED><LINEERROR>bad</LINEERROR></RESPONSE>",
       "error: expected element type <ENVELOPE> but have <RESPONSE>|status 0.000000|classic "
       "counters 1 0 0 0 0 0 0 0 | bad"},
      {"<ENVELOPE>\n<HEADER><STATUS>1</STATUS></HEADER>\n<BODY>\n</X>",
       "error: XML syntax error on line 4: mismatched tag|status 1.000000|classic none"},
  };
  // The pair {0, 0} stands for the default sizes.
  const std::pair<size_t, size_t> sizes[] = {{0, 0}, {1, 1}, {13, 4}};
  for (const Before& b : before) {
    for (const After& a : after) {
      for (const auto& [piece, staging] : sizes) {
        DecodeOptions options;
        options.Probe = b.probe;
        // The earlier reply is decoded again for each follow-up and each size, because the
        // follow-up uses the parser too and would otherwise become the reply that came before.
        Envelope env;
        // The fault case writes its report to stdout, which is swallowed here to keep the test log
        // readable. The result of this decode is ignored on purpose: it only has to have happened.
        testing::internal::CaptureStdout();
        SafeUnmarshal(b.xml, env, kDefaultReplyLimits, options);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(Digest(Decode(a.xml, piece, staging)), a.want)
            << "after " << b.name << ", in pieces " << piece << "/" << staging;
      }
    }
  }
}

// A parser keeps what it grew across a reset (its buffer, its string
// pools): one that read a long reply, or stopped at an error, is freed, so
// that nothing of such a reply stays in the heap once it is decoded.
TEST(ParserReuseTest, NothingOfALongOrFailedReplyIsKept) {
  if (!kHeapCounted) GTEST_SKIP() << "no count of the heap's bytes on this platform";
  constexpr size_t kSlack = size_t{16} << 10;  // far below what each case grows
  struct Case {
    // Each case grows a different way out: success, input that ends inside a token, and an error
    // after a token that was complete. The smallest token is 30000 bytes, almost twice the slack,
    // so keeping even that one buffer would fail the comparison.
    const char* name;
    std::string xml;
    bool fails;
  } cases[] = {
      {"a long reply read well",
       "<ENVELOPE><BODY><DESC A=\"" + std::string(60000, 'v') + "\"/>" + std::string(8000, ' ') +
           "</BODY></ENVELOPE>",
       false},
      {"a reply cut in a long token", "<ENVELOPE><BODY><DESC A=\"" + std::string(70000, 'v'), true},
      {"a syntax error after a long token",
       "<ENVELOPE><BODY><DESC A=\"" + std::string(30000, 'v') + "\"/></X>", true},
  };
  Decode(Status("1"));  // parsers made and kept, as after any earlier reply
  for (const Case& c : cases) {
    // Measured anew for each case, so what an earlier case left within its slack is not charged to
    // the next one.
    const size_t heldBefore = HeapInUse();
    {
      // The inner block ends the life of d before the heap is read again. Otherwise its Envelope
      // and error text would count as memory kept by the parser.
      const Decoded d = Decode(c.xml);
      EXPECT_EQ(d.err.has_value(), c.fails) << c.name;
    }
    EXPECT_LE(HeapInUse(), heldBefore + kSlack) << c.name;
  }
}

// ---- Faults inside the decoding are contained.

class DecodeFaultTest : public testing::Test {
 protected:
  // The decoding with a probe that may throw.
  static DecodeOptions Probed(DecodeProbe probe) {
    DecodeOptions options;
    options.Probe = probe;
    return options;
  }
};

TEST_F(DecodeFaultTest, ExceptionIsReportedAndCountsAsSuccess) {
  // BODY begins after HEADER has closed, so the fault falls between two finished parts: the
  // header's values must survive it, and the LINEERROR behind it must never be reached.
  const DecodeOptions probed = Probed([](std::string_view local) {
    if (local == "BODY") throw std::runtime_error("probe fault");
  });
  Envelope env;
  testing::internal::CaptureStdout();
  const auto err = SafeUnmarshal(
      "<ENVELOPE><HEADER><STATUS>1</STATUS><ID>x</ID></HEADER><BODY><DATA><LINEERROR>e"
      "</LINEERROR></DATA></BODY></ENVELOPE>",
      env, kDefaultReplyLimits, probed);
  // The capture ends before the first check, because gtest prints its own failures to stdout and
  // they would otherwise be swallowed. Captures can't be nested, so each one has to be collected
  // before the next begins.
  const std::string out = testing::internal::GetCapturedStdout();
  // The return value can't tell a contained fault from a complete reading. On this route the
  // printed line is the only sign that env may be only partly filled.
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(out, "Recovered from XML unmarshaling error: probe fault\n");
  // What was filled before the fault stays.
  EXPECT_EQ(env.Header.Status, 1);
  EXPECT_EQ(env.Header.ID, "x");
  EXPECT_FALSE(env.Body.Data.LineError.has_value());
}

TEST_F(DecodeFaultTest, OutOfMemoryIsContained) {
  const DecodeOptions probed = Probed([](std::string_view local) {
    if (local == "VOUCHER") throw std::bad_alloc();
  });
  Envelope env;
  testing::internal::CaptureStdout();
  const auto err = SafeUnmarshal(InCollection("<VOUCHER/>"), env, kDefaultReplyLimits, probed);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(err.has_value());
  // The end of the line is the exception's own what(). Its wording for bad_alloc is chosen by the
  // standard library, so this text depends on the platform's library.
  EXPECT_EQ(out, "Recovered from XML unmarshaling error: std::bad_alloc\n");
}

// A reply's verdict writes nothing of a contained fault: its report is the
// caller's to ask for, once for each reading of the decoding that met it.
TEST_F(DecodeFaultTest, ReaderReportsOnlyWhenAsked) {
  const DecodeOptions probed = Probed([](std::string_view local) {
    // Throws at the first element below the root. In the first case that is HEADER, so STATUS is
    // never read, and the verdict is still empty because a contained fault counts as success. In
    // the second case even RESPONSE would trigger it, yet "busy" is returned and there is nothing
    // to report.
    if (local != "ENVELOPE") throw std::runtime_error("probe fault");
  });
  struct Case {
    const char* name;
    std::string body;
    std::string wantVerdict;
    std::string wantReport;
  } cases[] = {
      {"the verdict reads the decoding",
       "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY/></ENVELOPE>", "",
       "Recovered from XML unmarshaling error: probe fault\n"},
      // A plain reply decides before the decoding is looked at.
      {"a plain reply decides first", "<RESPONSE>busy</RESPONSE>", "busy", ""},
  };
  for (const auto& c : cases) {
    ReplyReader reply(nullptr, kDefaultReplyLimits, probed);
    // This capture covers both the reading and the verdict, so a report written by either of them
    // would show in quiet.
    testing::internal::CaptureStdout();
    ReadWholeReply(TallyCallResult{c.body, std::nullopt, ""}, reply);
    const std::string verdict = TallyResponseError(reply);
    const std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(verdict, c.wantVerdict) << c.name;
    EXPECT_EQ(quiet, "") << c.name;
    // A second capture keeps the requested report apart from the silence checked above. Both calls
    // fall inside it, so a report given twice would show up as a doubled line.
    testing::internal::CaptureStdout();
    WriteRecoveredFault(reply);
    WriteRecoveredFault(reply);  // already reported: nothing more
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.wantReport) << c.name;
  }
}

TEST_F(DecodeFaultTest, NoLineWithoutAFault) {
  testing::internal::CaptureStdout();
  Envelope env;
  // Called with just the text and the envelope, so the default limits and options apply.
  const auto err = SafeUnmarshal("<ENVELOPE/>", env);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(err.has_value());
}

}  // namespace
}  // namespace lr
