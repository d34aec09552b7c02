// The masters branch end to end: ERP -> relay -> scripted Tally -> verdict.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "e2e/fake_tally.h"
#include "e2e/harness.h"

namespace lr::test {
namespace {

// Drives a running relay over HTTP with imports of master data and compares three views of each
// one: the JSON verdict the caller gets, the request the scripted Tally received, and the failure
// lines on the relay's stderr. An XML text is wrapped as JSON, posted, and the reply boiled down
// to a Verdict that the checks read. Where a FakeTally is used, it is set up before the relay
// starts. Success and failure both carry status 0, so the error text and the log count tell them
// apart.
const std::string kLogPrefix = "push/import failed: ";

// Going through the JSON serializer escapes quotes and line breaks, so the relay parses back
// exactly the text passed in, leading and trailing blanks included.
std::string MastersRequest(const std::string& xml) {
  boost::json::object o;
  o["push_masters_xml"] = xml;
  return boost::json::serialize(o);
}

// Here ok means the reply had the shape of a verdict, not that the import succeeded. The default
// status of -1 differs from the 0 these tests expect, so an unfilled verdict cannot pass for a
// real one.
struct Verdict {
  bool ok = false;
  int64_t status = -1;
  std::string error;
};

// Fills the result only once every check has passed: HTTP 200, a JSON object with exactly the two
// members, an integer status and a string error. An extra member or a status of 0.0 leaves ok
// false.
Verdict ReadVerdict(const HttpReply& reply) {
  Verdict v;
  if (!reply.ok || reply.status != 200) return v;
  boost::system::error_code ec;
  const boost::json::value j = boost::json::parse(reply.body, ec);
  if (ec || !j.is_object()) return v;
  const auto& o = j.as_object();
  if (o.size() != 2 || !o.contains("status") || !o.contains("error")) return v;
  if (!o.at("status").is_int64() || !o.at("error").is_string()) return v;
  v.ok = true;
  v.status = o.at("status").as_int64();
  v.error = std::string(o.at("error").as_string());
  return v;
}

// Counts matches that do not overlap. The needle must not be empty, because the search moves
// forward by its length.
size_t Count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos;
       p = haystack.find(needle, p + needle.size())) {
    ++n;
  }
  return n;
}

// Both parts are spliced in as raw XML, the first beside VERSION. Import("", "<DATA/>") therefore
// gives an envelope with no STATUS at all.
std::string Import(const std::string& header, const std::string& body) {
  return "<ENVELOPE><HEADER><VERSION>1</VERSION>" + header + "</HEADER><BODY>" + body +
         "</BODY></ENVELOPE>";
}

TEST(MastersImportTest, AcceptedImportPostsTheTrimmedText) {
  FakeTally tally;
  Child relay = StartRelay();
  const std::string masters =
      "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA>"
      "<REQUESTDATA><TALLYMESSAGE><LEDGER NAME=\"Caf\xC3\xA9 &amp; Co\"/></TALLYMESSAGE>"
      "</REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>";
  // The padding mixes ASCII blanks with a no-break space (C2 A0 in UTF-8), and all of it must go,
  // while the accented letter and the &amp; entity inside must arrive byte for byte.
  const HttpReply reply = PostRelay(MastersRequest("\n \xC2\xA0\t" + masters + " \r\n"));
  const Verdict v = ReadVerdict(reply);
  ASSERT_TRUE(v.ok) << reply.head << reply.body;
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.error, "");

  const auto reqs = tally.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].requestLine, "POST / HTTP/1.1");
  EXPECT_EQ(reqs[0].body, masters);
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:2000");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/xml");
  // size() counts bytes, so the accented letter adds two to the expected length.
  EXPECT_EQ(reqs[0].Header("Content-Length"), std::to_string(masters.size()));
  EXPECT_EQ(Count(relay.Stderr(), kLogPrefix), 0u) << relay.Stderr();
}

TEST(MastersImportTest, EveryReplyShape) {
  const std::string ok = "<STATUS>1</STATUS>";
  // Each reply is paired with the exact error it must produce. Some rows pin finer points: a
  // STATUS of 1.0 split across chunks is accepted, two errors beside one exception report only the
  // errors, and 1e6 is printed as 1e+06.
  struct Case {
    const char* name;
    FakeTallyReply reply;
    std::string wantError;  // empty: accepted
  } cases[] = {
      {"accepted", FakeTallyReply::Http(200, AcceptedImportBody()), ""},
      {"error status is not looked at", FakeTallyReply::Http(500, AcceptedImportBody()), ""},
      {"chunked accepted",
       FakeTallyReply::Chunked(
           {"<ENVELOPE><HEADER><STA", "TUS>1.0</STATUS>", "</HEADER></ENVELOPE>"}),
       ""},
      {"plain reply",
       FakeTallyReply::Http(200, " <RESPONSE> Company &apos;X&apos; is not open </RESPONSE>\r\n"),
       "Company 'X' is not open"},
      {"empty plain reply", FakeTallyReply::Http(200, "<RESPONSE></RESPONSE>"),
       "tally import failed"},
      {"RESPONSE deep inside", FakeTallyReply::Http(200, Import(ok, "<RESPONSE>r</RESPONSE>")),
       "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY>r</BODY>"
       "</ENVELOPE>"},
      {"lower-case response element", FakeTallyReply::Http(200, "<response>no</response>"),
       "expected element type <ENVELOPE> but have <response>"},
      {"empty body", FakeTallyReply::Http(200, ""), "EOF"},
      {"line error",
       FakeTallyReply::Http(200, Import("<STATUS>0</STATUS>",
                                        "<DATA><LINEERROR>Group &apos;Sundry&apos; does not exist"
                                        "</LINEERROR></DATA>")),
       "Group 'Sundry' does not exist"},
      {"STATUS missing", FakeTallyReply::Http(200, Import("", "<DATA/>")),
       "tally import failed (status 0)"},
      {"STATUS minus one", FakeTallyReply::Http(200, Import("<STATUS>-1</STATUS>", "")),
       "tally import failed (status -1)"},
      {"STATUS a million", FakeTallyReply::Http(200, Import("<STATUS>1e6</STATUS>", "")),
       "tally import failed (status 1e+06)"},
      {"errors before exceptions",
       FakeTallyReply::Http(200, Import(ok,
                                        "<DATA><IMPORTRESULT><ERRORS>2</ERRORS><EXCEPTIONS>1"
                                        "</EXCEPTIONS></IMPORTRESULT></DATA>")),
       "tally reported 2 error(s)"},
      {"ignored",
       FakeTallyReply::Http(200, Import(ok,
                                        "<DATA><IMPORTRESULT><IGNORED>1</IGNORED></IMPORTRESULT>"
                                        "</DATA>")),
       "tally reported 1 ignored"},
      {"IMPORTDATA cancelled",
       FakeTallyReply::Http(200, Import(ok,
                                        "<DATA><IMPORTRESULT/></DATA><IMPORTDATA><IMPORTRESULT>"
                                        "<CANCELLED>1</CANCELLED></IMPORTRESULT></IMPORTDATA>")),
       "tally reported 1 cancelled"},
      {"DATA errors count",
       FakeTallyReply::Http(200, Import(ok, "<DATA><ERRORS>3</ERRORS></DATA>")),
       "tally reported 3 error(s)"},
      {"body does not decode", FakeTallyReply::Http(200, Import("<STATUS>yes</STATUS>", "")),
       "strconv.ParseFloat: parsing \"yes\": invalid syntax"},
      {"closed without a reply", FakeTallyReply::CloseWithoutReply(),
       "Post \"http://127.0.0.1:2000\": EOF"},
      {"body cut short",
       FakeTallyReply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n<ENVELOPE>"),
       "unexpected EOF"},
  };
  FakeTally tally;
  // Replies are queued in table order and the requests go out one at a time, so each case meets
  // its own reply.
  for (auto& c : cases) tally.Push(c.reply);
  Child relay = StartRelay();
  size_t failures = 0;
  for (const auto& c : cases) {
    const HttpReply reply =
        PostRelay(MastersRequest("<ENVELOPE>" + std::string(c.name) + "</ENVELOPE>"));
    const Verdict v = ReadVerdict(reply);
    ASSERT_TRUE(v.ok) << c.name << ": " << reply.head << reply.body;
    EXPECT_EQ(v.status, 0) << c.name;
    EXPECT_EQ(v.error, c.wantError) << c.name;

    const std::string log = relay.Stderr();
    if (!c.wantError.empty()) {
      // Stderr accumulates over the whole run, so the expected count is a running total: 0 through
      // the three accepted cases, then 1 after the first plain reply.
      ++failures;
      EXPECT_NE(log.find(" " + kLogPrefix + c.wantError + "\n"), std::string::npos)
          << c.name << ": " << log;
    }
    EXPECT_EQ(Count(log, kLogPrefix), failures) << c.name << ": one log line per failure";
  }
  // One request per case also shows that nothing is sent again, even after Tally closes the
  // connection without a reply.
  EXPECT_EQ(tally.Requests().size(), std::size(cases));
}

TEST(MastersImportTest, NothingListeningOnTallysPort) {
  Child relay = StartRelay();
  const HttpReply reply = PostRelay(MastersRequest("<ENVELOPE/>"));
  const Verdict v = ReadVerdict(reply);
  ASSERT_TRUE(v.ok) << reply.head << reply.body;
  const std::string want =
      "Post \"http://127.0.0.1:2000\": dial tcp 127.0.0.1:2000: connect: connection refused";
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.error, want);
  EXPECT_TRUE(relay.WaitStderr(kLogPrefix + want + "\n")) << relay.Stderr();
  EXPECT_EQ(Count(relay.Stderr(), kLogPrefix), 1u);
}

// Text that trims to nothing counts as absent, so the request falls through to the voucher checks
// and gets their error, with no call to Tally and no import failure logged.
TEST(MastersImportTest, BlankMastersTextIsNoMastersRequest) {
  FakeTally tally;
  Child relay = StartRelay();
  const Verdict v = ReadVerdict(PostRelay(MastersRequest(" \n\t\xC2\xA0 ")));
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.error, "voucher_number is required");
  EXPECT_TRUE(tally.Requests().empty());
  EXPECT_EQ(Count(relay.Stderr(), kLogPrefix), 0u);
}

}  // namespace
}  // namespace lr::test
