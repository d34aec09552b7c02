/*
 * Tests, mostly driven by tables, for how a Tally reply is judged: an error reader turns it into a
 * fault text, and an import gate turns it into a status and error map plus a log line on stderr.
 * The first tests pin the text, envelope and counter helpers alone. The later ones build whole
 * replies, as an ENVELOPE, a bare RESPONSE or a failed call, and give the same reply to both
 * readers, because their verdicts differ on purpose. Rows are independent of each other, but the
 * gate's log is read through the process-wide stderr capture, so each capture has to be ended
 * before the next one starts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "gateway/reply_reader.h"
#include "gateway/result.h"
#include "gateway/verdict.h"
#include "support/whole_reply.h"

namespace lr {
namespace {

// Counts matches that do not overlap: "aa" occurs once in "aaa". The needle must not be empty,
// since an empty one matches where the search stands and the position would never advance.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos;
       p = haystack.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

// The gate's verdict on reply, and its log: one "push/import failed" line
// with the text on a failure, nothing on a success.
void ExpectGate(const TallyCallResult& reply, const std::string& want, const std::string& name) {
  // The capture has to start before the gate runs, because the log line is written during the
  // call. GetCapturedStderr both returns the text and ends the capture, which lets the next row
  // start its own.
  testing::internal::CaptureStderr();
  const ResultMap gate = GateImportResult(reply);
  const std::string log = testing::internal::GetCapturedStderr();
  // The whole map is compared, so a surplus or missing key fails too. Status is 0 on success as
  // well as on failure; the error text is what tells the two apart.
  EXPECT_EQ(gate, simpleOutput(0, want)) << name;
  if (want.empty()) {
    // A success has to leave stderr completely empty, not merely free of the failure line.
    EXPECT_EQ(log, "") << name;
  } else {
    // The count catches a failure logged twice, which the check of the ending below would miss:
    // two identical lines still end in the right text.
    EXPECT_EQ(Count(log, "push/import failed: "), 1u) << name << ": " << log;
    // The leading blank separates the message from the logger's stamp, and the newline proves that
    // nothing follows the text. The stamp varies with the clock, so it is left to
    // LogLineHasTheLoggerStamp.
    EXPECT_TRUE(log.ends_with(" push/import failed: " + want + "\n")) << name << ": " << log;
  }
}

// An answered call: the error is nullopt, so the body alone decides the verdict, even when it is
// empty.
TallyCallResult Reply(std::string body) { return TallyCallResult{std::move(body), std::nullopt}; }

// A failed call. The error optional is set even when err is "", and that is how the readers can
// tell a failure without a text from a call that worked.
TallyCallResult CallError(std::string err) { return TallyCallResult{"", std::move(err)}; }

// Builds an ENVELOPE around fragments that are inserted as they are, so the caller does any
// escaping. An empty header leaves STATUS out altogether, which is a case of its own: the gate
// then reports status 0.
std::string Import(const std::string& header, const std::string& body) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION>" + header + "</HEADER><BODY>" + body +
         "</BODY></ENVELOPE>";
}

// The STATUS that lets the gate go on to pass a reply. Rows about counters use it so that a
// failure can come only from the counters.
const std::string kOk = "<STATUS>1</STATUS>";

// Pins the shortest digits that read back as the same double, and the switch between plain and
// exponent form. Plain form holds from 0.0001 up to below 1e6, so 999999 stays as it is while
// 1000000 becomes 1e+06 and 0.00001 becomes 1e-05. The exponent has a sign and at least two
// digits, negative zero keeps its sign, and positive infinity carries a plus.
TEST(FormatFloatShortestTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {2, "2"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {100, "100"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-2.5e6, "-2.5e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatShortest(c.v), c.want) << c.want;
}

// Outer white space is trimmed, the ideographic space U+3000 included, and five named entities are
// decoded in one step. Decoding &amp; first and the rest afterwards would turn &amp;lt; into <
// instead of &lt;. Other references, such as &nbsp; and &#39;, stay as written.
TEST(DecodeTallyTextTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  plain  ", "plain"},
      {"\t&apos;a&apos; &quot;b&quot;\n", "'a' \"b\""},
      {"&lt;x&gt;", "<x>"},
      {"&amp;lt;", "&lt;"},  // decoded exactly once
      {"&amp;amp;", "&amp;"},
      {"&amp;apos;", "&apos;"},
      {"&nbsp;&#39;", "&nbsp;&#39;"},
      {"\xE3\x80\x80wide space\xE3\x80\x80", "wide space"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeTallyText(c.in), c.want) << c.in;
}

// The exact opening marker <RESPONSE> makes a reply plain; then both kinds of marker are removed
// wherever they stand and the rest is trimmed and decoded. The last row fixes the order: taking
// <RESPONSE> out of "</<RESPONSE>RESPONSE>x" leaves "</RESPONSE>x", and removing closing markers
// after that leaves "x".
TEST(PlainResponseTextTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    // nullopt means the body is not a plain reply and has to be decoded as an ENVELOPE; "" means
    // it is a plain reply that says nothing. Merging the two would send an empty RESPONSE down the
    // wrong path.
    std::optional<std::string> want;
  } cases[] = {
      {"no marker", "<ENVELOPE/>", std::nullopt},
      {"closing marker alone is not a plain reply", "x</RESPONSE>", std::nullopt},
      {"lower case is not a plain reply", "<response>x</response>", std::nullopt},
      {"sentence", " <RESPONSE> Could not find Company &apos;X&apos; </RESPONSE>\r\n",
       "Could not find Company 'X'"},
      {"empty", "<RESPONSE></RESPONSE>", ""},
      {"opening marker only", "<RESPONSE>half", "half"},
      {"several markers", "<RESPONSE>a</RESPONSE><RESPONSE>b</RESPONSE>", "ab"},
      {"markup kept", "<X><RESPONSE>a</RESPONSE></X>", "<X>a</X>"},
      {"closing marker made by removing the opening one", "</<RESPONSE>RESPONSE>x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainResponseText(c.body), c.want) << c.name;
}

// DATA's line error comes first, and IMPORTDATA's is used when DATA's is absent or blank after
// trimming. The result is "" when neither has text, so callers cannot tell a blank line error from
// a missing one.
TEST(LineErrorFromEnvelopeTest, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> data;
    std::optional<std::optional<std::string>> importData;  // outer: IMPORTDATA present
    std::string want;
  } cases[] = {
      {"none", std::nullopt, std::nullopt, ""},
      {"DATA", " Ledger &apos;X&apos; does not exist ", std::nullopt, "Ledger 'X' does not exist"},
      {"IMPORTDATA", std::nullopt, std::optional<std::string>("from import"), "from import"},
      {"DATA wins", "from data", std::optional<std::string>("from import"), "from data"},
      {"blank DATA gives way", "  ", std::optional<std::string>("from import"), "from import"},
      {"IMPORTDATA without a line error", std::nullopt, std::optional<std::string>(), ""},
      {"both blank", "", std::optional<std::string>(" "), ""},
  };
  for (const auto& c : cases) {
    Envelope env;
    env.Body.Data.LineError = c.data;
    // The outer optional decides whether IMPORTDATA exists at all. A row holding an empty
    // std::optional<std::string> still sets the outer one, which gives an IMPORTDATA without a
    // LINEERROR; std::nullopt leaves the element out.
    if (c.importData) {
      env.Body.ImportData.emplace();
      env.Body.ImportData->LineError = *c.importData;
    }
    EXPECT_EQ(LineErrorFromEnvelope(env), c.want) << c.name;
  }
}

// The first counter above zero is reported, in the order errors, exceptions, ignored, cancelled,
// and later ones are not mentioned. The test is "greater than zero", not "non-zero": with errors
// -1 and exceptions 2 the errors are skipped and the text is "tally reported 2 exception(s)".
TEST(ImportResultFailureTest, CounterOrder) {
  auto ir = [](int64_t errors, int64_t exceptions, int64_t ignored, int64_t cancelled) {
    ImportResult r;
    // The success counters are non-zero in every row built here, which shows that they neither
    // cause a failure nor cover one up.
    r.Created = 5;
    r.Altered = 5;
    r.Deleted = 5;
    r.Combined = 5;
    r.Errors = errors;
    r.Exceptions = exceptions;
    r.Ignored = ignored;
    r.Cancelled = cancelled;
    return std::optional<ImportResult>(r);
  };
  struct Case {
    const char* name;
    std::optional<ImportResult> in;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"all zero", ir(0, 0, 0, 0), ""},
      {"errors first", ir(2, 1, 1, 1), "tally reported 2 error(s)"},
      {"then exceptions", ir(0, 3, 1, 1), "tally reported 3 exception(s)"},
      {"then ignored", ir(0, 0, 1, 1), "tally reported 1 ignored"},
      {"then cancelled", ir(0, 0, 0, 4), "tally reported 4 cancelled"},
      {"negative counters never fail", ir(-1, -2, -3, -4), ""},
      {"negative errors do not hide exceptions", ir(-1, 2, 0, 0), "tally reported 2 exception(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ImportResultFailure(c.in), c.want) << c.name;
}

// Every reply shape, read by both readers. want* are the texts; the gate's
// map carries "status" 0 and the gate logs exactly once per failure.
TEST(ReplyReadersTest, TwoReadersSideBySide) {
  // The rows follow the path of a reply: a failed call, then the plain reply's rule, then decoding
  // as an ENVELOPE, then the line error, and for the gate STATUS and the counters. Among the
  // counters, both IMPORTRESULTs are looked at before the ERRORS that stand directly in DATA or
  // IMPORTDATA, so IGNORED 2 in IMPORTDATA's result is reported ahead of ERRORS 5 in DATA.
  struct Case {
    const char* name;
    TallyCallResult reply;
    // This reader does not judge STATUS or the counters, so those rows expect "" here even where
    // the gate fails. It also hands on a call's error text untrimmed, while the gate trims it.
    std::string wantReader;  // TallyResponseError
    // A failure without a text becomes "tally import failed", because an empty error would read as
    // success. A bad STATUS is added in the form of the FormatFloatShortest table, so 1000000
    // shows as 1e+06. In the row escaped twice, XML parsing turns &amp;amp; into &amp; and the
    // text decoding turns that into &.
    std::string wantGate;    // GateImportResult's "error"; empty: success
  } cases[] = {
      {"call failed", CallError(" Post \"http://127.0.0.1:2000\": connection refused \n"),
       " Post \"http://127.0.0.1:2000\": connection refused \n",
       "Post \"http://127.0.0.1:2000\": connection refused"},
      {"call failed with an empty text", CallError(""), "", "tally import failed"},
      {"plain reply", Reply("  <RESPONSE>  Tally couldn&apos;t import  </RESPONSE>  "),
       "Tally couldn't import", "Tally couldn't import"},
      {"empty plain reply", Reply("<RESPONSE></RESPONSE>"), "", "tally import failed"},
      {"RESPONSE deep inside an ENVELOPE",
       Reply(" <ENVELOPE><BODY><DATA><RESPONSE>x</RESPONSE></DATA></BODY></ENVELOPE> "),
       "<ENVELOPE><BODY><DATA>x</DATA></BODY></ENVELOPE>",
       "<ENVELOPE><BODY><DATA>x</DATA></BODY></ENVELOPE>"},
      {"lower-case response element", Reply("<response>Unknown</response>"),
       "expected element type <ENVELOPE> but have <response>",
       "expected element type <ENVELOPE> but have <response>"},
      {"empty body", Reply(""), "EOF", "EOF"},
      {"line error in DATA",
       Reply(Import("<STATUS>0</STATUS>",
                    "<DATA><LINEERROR>Voucher totals do not match!</LINEERROR></DATA>")),
       "Voucher totals do not match!", "Voucher totals do not match!"},
      {"line error in IMPORTDATA, escaped twice",
       Reply(Import(kOk, "<DATA/><IMPORTDATA><LINEERROR> a &amp;amp; b </LINEERROR></IMPORTDATA>")),
       "a & b", "a & b"},
      {"line error wins over STATUS",
       Reply(Import("<STATUS>0</STATUS>", "<DATA><LINEERROR>bad ledger</LINEERROR></DATA>")),
       "bad ledger", "bad ledger"},
      {"STATUS missing", Reply(Import("", "<DATA/>")), "", "tally import failed (status 0)"},
      {"STATUS minus one", Reply(Import("<STATUS>-1</STATUS>", "")), "",
       "tally import failed (status -1)"},
      {"STATUS one half", Reply(Import("<STATUS>0.5</STATUS>", "")), "",
       "tally import failed (status 0.5)"},
      {"STATUS a million", Reply(Import("<STATUS>1000000</STATUS>", "")), "",
       "tally import failed (status 1e+06)"},
      {"STATUS NaN", Reply(Import("<STATUS>NaN</STATUS>", "")), "",
       "tally import failed (status NaN)"},
      {"STATUS infinite", Reply(Import("<STATUS>inf</STATUS>", "")), "",
       "tally import failed (status +Inf)"},
      {"STATUS 1.0 passes", Reply(Import("<STATUS>1.0</STATUS>", "")), "", ""},
      {"created only passes",
       Reply(Import(kOk,
                    "<DATA><IMPORTRESULT><CREATED>1</CREATED><ALTERED>0</ALTERED><DELETED>0"
                    "</DELETED><COMBINED>0</COMBINED><IGNORED>0</IGNORED><ERRORS>0</ERRORS>"
                    "<CANCELLED>0</CANCELLED><EXCEPTIONS>0</EXCEPTIONS></IMPORTRESULT></DATA>")),
       "", ""},
      {"errors before exceptions",
       Reply(Import(kOk,
                    "<DATA><IMPORTRESULT><ERRORS>2</ERRORS><EXCEPTIONS>1</EXCEPTIONS>"
                    "</IMPORTRESULT></DATA>")),
       "", "tally reported 2 error(s)"},
      {"ignored",
       Reply(Import(kOk, "<DATA><IMPORTRESULT><IGNORED>1</IGNORED></IMPORTRESULT></DATA>")), "",
       "tally reported 1 ignored"},
      {"IMPORTDATA's counters after DATA's",
       Reply(Import(kOk,
                    "<DATA><IMPORTRESULT><CREATED>0</CREATED></IMPORTRESULT></DATA>"
                    "<IMPORTDATA><IMPORTRESULT><CANCELLED>1</CANCELLED></IMPORTRESULT>"
                    "</IMPORTDATA>")),
       "", "tally reported 1 cancelled"},
      {"DATA's ERRORS without IMPORTRESULT", Reply(Import(kOk, "<DATA><ERRORS>3</ERRORS></DATA>")),
       "", "tally reported 3 error(s)"},
      {"IMPORTRESULTs before DATA's ERRORS",
       Reply(Import(kOk,
                    "<DATA><ERRORS>5</ERRORS></DATA><IMPORTDATA><IMPORTRESULT><IGNORED>2"
                    "</IGNORED></IMPORTRESULT></IMPORTDATA>")),
       "", "tally reported 2 ignored"},
      {"IMPORTDATA's ERRORS",
       Reply(Import(kOk, "<DATA/><IMPORTDATA><ERRORS>4</ERRORS></IMPORTDATA>")), "",
       "tally reported 4 error(s)"},
      {"negative counters pass",
       Reply(Import(kOk,
                    "<DATA><ERRORS>-1</ERRORS><IMPORTRESULT><ERRORS>-2</ERRORS>"
                    "<EXCEPTIONS>-1</EXCEPTIONS></IMPORTRESULT></DATA>")),
       "", ""},
      {"body that does not decode", Reply(Import(kOk, "<DATA><ERRORS>x</ERRORS></DATA>")),
       "strconv.ParseInt: parsing \"x\": invalid syntax",
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  // Both readers get the same reply object, so a difference between the two expected texts comes
  // from their rules and not from the input.
  for (const auto& c : cases) {
    EXPECT_EQ(TallyResponseError(c.reply), c.wantReader) << c.name;

    ExpectGate(c.reply, c.wantGate, c.name);
  }
}

// Tally's answer to the classic import envelope, in its own layout: a
// RESPONSE of the ten counters, each line led by one blank and ended by CR
// LF; extra lines (a LINEERROR) come first. Numbers are written as given.
std::string Classic(const std::string& created, const std::string& altered,
                    const std::string& ignored, const std::string& errors,
                    const std::string& cancelled, const std::string& exceptions,
                    const std::string& before = "") {
  // The caller's extra lines need their own leading blank and CR LF, since they are inserted
  // unchanged.
  std::string x = "<RESPONSE>\r\n" + before;
  // An array of pairs keeps the lines in the order written, which matters because the plain
  // reply's text repeats the markup in that order. The four counters that no caller varies are
  // fixed at 0.
  const std::pair<const char*, std::string> lines[] = {
      {"CREATED", created},     {"ALTERED", altered},      {"DELETED", "0"},     {"LASTVCHID", "0"},
      {"LASTMID", "0"},         {"COMBINED", "0"},         {"IGNORED", ignored}, {"ERRORS", errors},
      {"CANCELLED", cancelled}, {"EXCEPTIONS", exceptions}};
  for (const auto& [name, value] : lines) {
    x += std::string(" <") + name + ">" + value + "</" + name + ">\r\n";
  }
  return x + "</RESPONSE>\r\n";
}

// The same characters as UTF-16LE after a byte-order mark.
std::string Utf16(const std::string& ascii) {
  // FF FE is the byte-order mark of little-endian UTF-16, so the low byte of each unit comes
  // first.
  std::string out("\xFF\xFE", 2);
  for (const char c : ascii) {
    // Widening a char with a zero high byte is right for ASCII alone: "A" becomes 41 00. A UTF-8
    // sequence passed in here would come out as several wrong characters.
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The classic import reply and its look-alikes, read by both readers. The
// error reader (every export stage) takes a RESPONSE's line error and keeps
// the plain reply's rule for the rest; only the gate reads the counters.
TEST(ReplyReadersTest, ClassicImportReply) {
  // The plain reply's text of this body starts directly at <CREATED>, because trimming removes the
  // CR LF and blank after the opening marker, but the CR LF and blank between the counters stay.
  const std::string created = Classic("1", "0", "0", "0", "0", "0");
  // The plain reply's text of a RESPONSE around counters: the markup.
  const std::string createdText =
      "<CREATED>1</CREATED>\r\n <ALTERED>0</ALTERED>\r\n <DELETED>0</DELETED>\r\n "
      "<LASTVCHID>0</LASTVCHID>\r\n <LASTMID>0</LASTMID>\r\n <COMBINED>0</COMBINED>\r\n "
      "<IGNORED>0</IGNORED>\r\n <ERRORS>0</ERRORS>\r\n <CANCELLED>0</CANCELLED>\r\n "
      "<EXCEPTIONS>0</EXCEPTIONS>";
  // &#4; names a control character that XML 1.0 does not allow, and the reply has to be read all
  // the same. The reference is dropped without a replacement, so "Cash&#4; &amp; Bank" is expected
  // as "Cash & Bank" with single blanks.
  const std::string refusedBy =
      " <LINEERROR>Ledger &apos;Cash&#4; &amp; Bank&apos; does not exist!"
      "</LINEERROR>\r\n";
  // Expected where RESPONSE carries an attribute: the text <RESPONSE> is then absent, so the error
  // reader goes on to decode an ENVELOPE and fails. The gate looks at the document element instead
  // and still finds the counters.
  const std::string notFound = "expected element type <ENVELOPE> but have <RESPONSE>";
  // The reader's text is the plain reply's (PlainResponseText of the body).
  const std::string kAsPlain = "(as plain)";
  // The gate reads counters when a single, complete RESPONSE is the document element and holds
  // known counters with whole numbers directly inside it. Stray text, a second RESPONSE, a missing
  // end tag, deeper nesting or a value such as "none" sends the reply back to the plain rule,
  // whose text is a failure. CREATED 1 followed by "done" is therefore refused: a doubtful reply
  // does not pass as an import.
  struct Case {
    const char* name;
    std::string body;
    // A line error with text replaces the markup here. A blank one does not count: the reader
    // moves on to the next, so of " ", "first" and "second" it takes "first", and with no text in
    // any of them it falls back to the markup.
    std::string wantReader;  // TallyResponseError
    // Line errors come before counters, so ERRORS 1 beside a LINEERROR gives the ledger text and
    // not the count. An empty LINEERROR leaves the verdict to the counters, but blank line errors
    // with no counter beside them are a plain reply and fail with their own markup.
    std::string wantGate;    // GateImportResult's "error"; empty: success
  } cases[] = {
      // ---- Read as an import result.
      {"created", created, createdText, ""},
      {"altered", Classic("0", "1", "0", "0", "0", "0"), kAsPlain, ""},
      {"refused: a line error and ERRORS 1", Classic("0", "0", "0", "1", "0", "0", refusedBy),
       "Ledger 'Cash & Bank' does not exist!", "Ledger 'Cash & Bank' does not exist!"},
      {"EXCEPTIONS with an empty LINEERROR",
       Classic("0", "0", "0", "0", "0", "1", " <LINEERROR/>\r\n"), kAsPlain,
       "tally reported 1 exception(s)"},
      {"IGNORED", Classic("0", "0", "2", "0", "0", "0"), kAsPlain, "tally reported 2 ignored"},
      {"CANCELLED", Classic("0", "0", "0", "0", "1", "0"), kAsPlain, "tally reported 1 cancelled"},
      {"ERRORS without a line error", Classic("0", "0", "0", "1", "0", "0"), kAsPlain,
       "tally reported 1 error(s)"},
      {"errors before exceptions", Classic("0", "0", "1", "3", "1", "2"), kAsPlain,
       "tally reported 3 error(s)"},
      {"negative counters pass", Classic("1", "0", "-1", "-1", "0", "-1"), kAsPlain, ""},
      {"numbers with blanks around them", Classic(" 1", "0", "0", " 2 ", "0", "0"), kAsPlain,
       "tally reported 2 error(s)"},
      {"unpadded, on one line", "<RESPONSE><CREATED>1</CREATED><ERRORS>0</ERRORS></RESPONSE>",
       "<CREATED>1</CREATED><ERRORS>0</ERRORS>", ""},
      {"a counter alone", "<RESPONSE><LASTVCHID>77</LASTVCHID></RESPONSE>",
       "<LASTVCHID>77</LASTVCHID>", ""},
      {"an XML declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" + created, kAsPlain,
       ""},
      {"UTF-16 with a byte-order mark", Utf16("<RESPONSE><EXCEPTIONS>1</EXCEPTIONS></RESPONSE>"),
       "<EXCEPTIONS>1</EXCEPTIONS>", "tally reported 1 exception(s)"},
      {"an attribute on RESPONSE: no marker, still the document element",
       "<RESPONSE VERSION=\"1\"><CREATED>1</CREATED></RESPONSE>", notFound, ""},
      {"a comment after it", created + "<!-- saved -->\r\n", kAsPlain, ""},
      {"the first line error with text",
       Classic("0", "0", "0", "2", "0", "0",
               " <LINEERROR> </LINEERROR>\r\n <LINEERROR>first</LINEERROR>\r\n"
               " <LINEERROR>second</LINEERROR>\r\n"),
       "first", "first"},
      // ---- A RESPONSE of line errors: their text, from both readers.
      {"line error only",
       "<RESPONSE>\r\n <LINEERROR>Could not find Report &apos;List of Voucher Types&apos;!"
       "</LINEERROR>\r\n</RESPONSE>\r\n",
       "Could not find Report 'List of Voucher Types'!",
       "Could not find Report 'List of Voucher Types'!"},
      {"line error only, UTF-16",
       Utf16("<RESPONSE>\r\n <LINEERROR>Could not set &apos;SVCurrentCompany&apos; to "
             "&apos;X&apos;</LINEERROR>\r\n</RESPONSE>\r\n"),
       "Could not set 'SVCurrentCompany' to 'X'", "Could not set 'SVCurrentCompany' to 'X'"},
      {"line error escaped twice", "<RESPONSE><LINEERROR>a &amp;amp; b</LINEERROR></RESPONSE>",
       "a & b", "a & b"},
      // ---- Everything else keeps the plain reply's rule.
      {"a sentence", "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>",
       "Unknown Request, cannot be processed", "Unknown Request, cannot be processed"},
      {"a sentence beside counters", "<RESPONSE>Import done:<CREATED>1</CREATED></RESPONSE>",
       "Import done:<CREATED>1</CREATED>", "Import done:<CREATED>1</CREATED>"},
      {"empty", "<RESPONSE></RESPONSE>", "", "tally import failed"},
      {"blank line errors only", "<RESPONSE><LINEERROR> </LINEERROR></RESPONSE>",
       "<LINEERROR> </LINEERROR>", "<LINEERROR> </LINEERROR>"},
      {"counters deep inside an ENVELOPE",
       "<ENVELOPE><BODY><DATA><RESPONSE><CREATED>1</CREATED></RESPONSE></DATA></BODY>"
       "</ENVELOPE>",
       "<ENVELOPE><BODY><DATA><CREATED>1</CREATED></DATA></BODY></ENVELOPE>",
       "<ENVELOPE><BODY><DATA><CREATED>1</CREATED></DATA></BODY></ENVELOPE>"},
      {"two RESPONSE elements in a row",
       "<RESPONSE><CREATED>1</CREATED></RESPONSE><RESPONSE><ERRORS>1</ERRORS></RESPONSE>",
       "<CREATED>1</CREATED><ERRORS>1</ERRORS>", "<CREATED>1</CREATED><ERRORS>1</ERRORS>"},
      {"text after it", "<RESPONSE><CREATED>1</CREATED></RESPONSE>done", "<CREATED>1</CREATED>done",
       "<CREATED>1</CREATED>done"},
      {"cut short", "<RESPONSE><CREATED>1</CREATED>", "<CREATED>1</CREATED>",
       "<CREATED>1</CREATED>"},
      {"a counter that is no number", "<RESPONSE><ERRORS>none</ERRORS></RESPONSE>",
       "<ERRORS>none</ERRORS>", "<ERRORS>none</ERRORS>"},
      {"counters a level down", "<RESPONSE><DATA><CREATED>1</CREATED></DATA></RESPONSE>",
       "<DATA><CREATED>1</CREATED></DATA>", "<DATA><CREATED>1</CREATED></DATA>"},
      {"lower-case counters", "<RESPONSE><created>1</created></RESPONSE>", "<created>1</created>",
       "<created>1</created>"},
      {"lower-case response", "<response><CREATED>1</CREATED></response>",
       "expected element type <ENVELOPE> but have <response>",
       "expected element type <ENVELOPE> but have <response>"},
  };
  for (const auto& c : cases) {
    const TallyCallResult reply = Reply(c.body);
    // The placeholder is resolved through PlainResponseText, which has its own table above. If
    // such a body held no opening marker, "?" would make the row fail with its name instead of
    // throwing on an empty optional.
    const std::string wantReader =
        c.wantReader == kAsPlain ? PlainResponseText(c.body).value_or("?") : c.wantReader;
    EXPECT_EQ(TallyResponseError(reply), wantReader) << c.name;

    ExpectGate(reply, c.wantGate, c.name);
  }
}

// Where each reading comes from, for the stages that tell them apart (an
// empty plain text passes the voucher type check but fails the gate).
TEST(ReadReplyFaultTest, SourceAndText) {
  using From = ReplyFault::From;
  // The same body is read for both uses: an import takes the counters as a result and finds no
  // fault, while an export, which expects no counters, gets the markup back as a plain reply.
  const std::string created = "<RESPONSE><CREATED>1</CREATED></RESPONSE>";
  struct Case {
    const char* name;
    TallyCallResult reply;
    ReplyUse use;
    // The source is checked besides the text because "" is ambiguous: an empty plain reply gives
    // kPlain with "", and a reply with nothing wrong gives kNone with "".
    From wantFrom;
    std::string wantText;
  } cases[] = {
      {"call failed", CallError("reset"), ReplyUse::kImport, From::kCall, "reset"},
      {"classic counters to an import", Reply(created), ReplyUse::kImport, From::kNone, ""},
      {"classic counters to an export", Reply(created), ReplyUse::kExport, From::kPlain,
       "<CREATED>1</CREATED>"},
      {"classic line error", Reply("<RESPONSE><LINEERROR>no</LINEERROR></RESPONSE>"),
       ReplyUse::kExport, From::kLineError, "no"},
      {"empty plain reply", Reply("<RESPONSE></RESPONSE>"), ReplyUse::kImport, From::kPlain, ""},
      {"decoding error", Reply("<X/>"), ReplyUse::kExport, From::kDecoding,
       "expected element type <ENVELOPE> but have <X>"},
      {"ENVELOPE line error", Reply(Import("", "<DATA><LINEERROR>bad</LINEERROR></DATA>")),
       ReplyUse::kImport, From::kLineError, "bad"},
      {"nothing wrong", Reply(Import(kOk, "")), ReplyUse::kExport, From::kNone, ""},
  };
  for (const auto& c : cases) {
    // A new reader for each row, so nothing read from one reply can reach the next.
    ReplyReader reply;
    // The reply has to be fed in completely before the fault is asked for. A failed call goes the
    // same way, and its error comes back with the source kCall.
    ReadWholeReply(c.reply, reply);
    const ReplyFault got = ReadReplyFault(reply, c.use);
    EXPECT_EQ(got.from, c.wantFrom) << c.name;
    EXPECT_EQ(got.text, c.wantText) << c.name;
  }
}

TEST(ReplyReadersTest, LogLineHasTheLoggerStamp) {
  testing::internal::CaptureStderr();
  // An empty body is the simplest failure with a fixed text, EOF, so the length of the log line is
  // known in advance. The returned map is of no interest here.
  GateImportResult(Reply(""));
  const std::string log = testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS push/import failed: EOF\n"
  ASSERT_EQ(log.size(), 20u + std::string("push/import failed: EOF\n").size()) << log;
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[7], '/');
  // The date and its blank fill positions 0 to 10 and the hours 11 and 12, so the first colon
  // stands at 13. Separators are checked and digits are not, since the time changes with each run.
  EXPECT_EQ(log[13], ':');
  EXPECT_EQ(log.substr(20), "push/import failed: EOF\n");
}

}  // namespace
}  // namespace lr
