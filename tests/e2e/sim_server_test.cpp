// tally-sim end to end: its HTTP surface, the relay's flows against it, its
// books and its command line.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/sim_support.h"
#include "gateway/envelope.h"
#include "gateway/reply_unmarshal.h"
#include "support/whole_reply.h"

namespace lr::test {
namespace {

using sim::test::DuplicateCheckXml;
using sim::test::ImportXml;
using sim::test::VoucherRegisterXml;
using sim::test::VoucherSpec;
using sim::test::VoucherTypeCheckXml;
using sim::test::VoucherXml;

// What a padded Voucher Register of the demo books holds: its generated
// vouchers, and the day's own seeded sale.
struct RegisterCounts {
  // False when the reply could not be decoded. Tests assert it before they look at the counts.
  bool decoded = false;
  // Vouchers whose number begins with FILL-, the mark of the generated ones.
  size_t filler = 0;
  // Vouchers that match the seeded sale in both number and remote id.
  size_t own = 0;
};

// The body goes through the gateway's own decoder instead of a text search, so a good count also
// shows that the relay's reader can take a reply of that size. SafeUnmarshal gives a value back
// when it fails, hence the negation.
RegisterCounts CountRegister(const std::string& body) {
  RegisterCounts c;
  lr::Envelope env;
  c.decoded = !lr::SafeUnmarshal(body, env).has_value();
  for (const lr::TallyVoucher& v : lr::RegisterVouchers(env)) {
    if (v.VoucherNumber.rfind("FILL-", 0) == 0) ++c.filler;
    if (v.VoucherNumber == "SI-1000" && v.RemoteID == "erp-seed-si-1000") ++c.own;
  }
  return c;
}

// Tests compare this and the next text with the whole body, so a trailing line break in the reply
// would fail them.
constexpr std::string_view kRunning = "<RESPONSE>Tally Server is Running</RESPONSE>";
constexpr std::string_view kUnknown = "<RESPONSE>Unknown Request, cannot be processed</RESPONSE>";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The search moves on by one character after each hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
    ++n;
  return n;
}

TEST(SimServerTest, AnswersGetAndPostOfAnyContentType) {
  Child sim = StartSim();
  HttpReply r =
      ParseReply(RawExchange(kTallyPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kRunning);
  // The utf-16 label is put on a body of single-byte text, so a correct answer shows that the
  // label does not decide how the body is read. For the last, empty type PostBytes leaves the
  // header out altogether.
  for (std::string_view type : {"application/xml", "text/plain", "text/xml; charset=utf-16", ""}) {
    r = ParseReply(RawExchange(kTallyPort, PostBytes(VoucherTypeCheckXml("Sales"), type)));
    ASSERT_TRUE(r.ok) << type;
    EXPECT_EQ(r.status, 200) << type;
    EXPECT_NE(r.body.find("<VOUCHERTYPE NAME=\"Sales\" RESERVEDNAME=\"Sales\">"), std::string::npos)
        << type;
  }
  // Errors come with status 200, as from Tally.
  r = Tally("<ENVELOPE><HEADER>");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kUnknown);
}

TEST(SimServerTest, KeepsConnectionsAliveAndSpeaksHttp10) {
  Child sim = StartSim();
  Connection conn;
  ASSERT_TRUE(conn.ok());
  for (int i = 0; i < 3; ++i) {
    // The final false leaves out the Connection: close header, so HTTP/1.1's default of keeping
    // the connection applies. All three rounds use the same socket.
    conn.Send(PostBytes(VoucherTypeCheckXml("Receipt"), "application/xml", "HTTP/1.1", false));
    const HttpReply r = ParseReply(conn.ReadReply());
    ASSERT_TRUE(r.ok) << i;
    EXPECT_NE(r.body.find("NAME=\"Receipt\""), std::string::npos) << i;
  }
  // When the connection stays open this waits out its whole time, so the limit is kept short.
  EXPECT_FALSE(conn.ClosedByPeer(std::chrono::milliseconds(200)));

  Connection old;
  // No Connection header is sent here either. The version alone must make the server close after
  // its reply.
  old.Send(PostBytes(VoucherTypeCheckXml("Sales"), "application/xml", "HTTP/1.0", false));
  const std::string raw = old.ReadReply();
  EXPECT_EQ(raw.rfind("HTTP/1.0 200", 0), 0u) << raw;
  EXPECT_NE(ParseReply(raw).body.find("NAME=\"Sales\""), std::string::npos);
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST(SimServerTest, AnswersExpectContinue) {
  Child sim = StartSim();
  Connection conn;
  const std::string body = VoucherTypeCheckXml("Journal");
  // Only the header goes out at first. The body is held back until the interim reply has come, as
  // a client that sends Expect would do.
  conn.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n");
  // ReadReply hands back a 100 reply as soon as its header is complete, and leaves later bytes for
  // the next call.
  EXPECT_EQ(conn.ReadReply().rfind("HTTP/1.1 100", 0), 0u);
  conn.Send(body);
  EXPECT_NE(ParseReply(conn.ReadReply()).body.find("NAME=\"Journal\""), std::string::npos);
}

TEST(SimServerTest, TheRelaysVoucherFlow) {
  Child sim = StartSim();
  // A masters import makes a ledger that the voucher then uses.
  HttpReply r = Tally(ImportXml(kDemoCompany,
                                "<LEDGER NAME=\"Kiran Stores\" ACTION=\"Create\"><PARENT>Sundry "
                                "Debtors</PARENT></LEDGER>"));
  EXPECT_NE(r.body.find("<CREATED>1</CREATED>"), std::string::npos) << r.body;

  // The request says "sales" and the answer says "Sales": the name is matched without regard to
  // case and returned in the spelling of the books.
  EXPECT_NE(Tally(VoucherTypeCheckXml("sales")).body.find("<VOUCHERTYPE NAME=\"Sales\""),
            std::string::npos);
  EXPECT_EQ(Tally(DuplicateCheckXml(kDemoCompany, "SI-2001", "Sales")).body.find("<VOUCHER "),
            std::string::npos);

  // DemoSale puts the party in two places, the party field and the first entry, so both must move
  // to the new ledger. The amounts stay balanced: -1180.00 against 1000.00 + 90.00 + 90.00.
  VoucherSpec sale = DemoSale("9f0c1e52-uuid-1", "SI-2001");
  sale.party = "Kiran Stores";
  sale.entries[0].ledger = "Kiran Stores";
  r = Tally(ImportXml(kDemoCompany, VoucherXml(sale)));
  EXPECT_NE(r.body.find("<STATUS>1</STATUS>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<CREATED>1</CREATED>"), std::string::npos) << r.body;

  // The same day as start and end gives a register of that one day, the date DemoSale sets.
  r = Tally(VoucherRegisterXml(kDemoCompany, "20250415", "20250415"));
  EXPECT_NE(r.body.find("REMOTEID=\"9f0c1e52-uuid-1\""), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<VOUCHERNUMBER>SI-2001</VOUCHERNUMBER>"), std::string::npos);
  EXPECT_NE(r.body.find("<DATE>20250415</DATE>"), std::string::npos);

  r = Tally(DuplicateCheckXml(kDemoCompany, "SI-2001", "Sales"));
  // The exact count matters here, because the same query must give 2 once the second voucher is
  // in.
  EXPECT_EQ(Count(r.body, "<VOUCHER "), 1u);
  EXPECT_NE(r.body.find("REMOTEID=\"9f0c1e52-uuid-1\""), std::string::npos);

  // Tally itself lets a second voucher take the same number.
  sale.remote_id = "another-uuid";
  // Only the remote id has changed. CREATED shows that the simulator tells vouchers apart by that
  // id and not by their number.
  r = Tally(ImportXml(kDemoCompany, VoucherXml(sale)));
  EXPECT_NE(r.body.find("<CREATED>1</CREATED>"), std::string::npos) << r.body;
  EXPECT_EQ(Count(Tally(DuplicateCheckXml(kDemoCompany, "SI-2001", "Sales")).body, "<VOUCHER "),
            2u);
}

// A Voucher Register padded with generated vouchers: exactly the size asked
// for, the books' own voucher still in it, every voucher readable, and the
// moment of its last byte written down.
TEST(SimServerTest, PaddedRegisterHasTheSizeAskedFor) {
  // The process id keeps test runs that go on at the same time from sharing a file.
  const std::string marks = "/tmp/lr-sim-last-byte-" + std::to_string(::getpid());
  // A file left by an earlier process with the same id could otherwise satisfy the checks at the
  // end.
  std::remove(marks.c_str());
  // The odd final byte shows that the size is met exactly and not rounded to whole vouchers.
  constexpr size_t kBytes = 3'000'001;
  Child sim = StartSim({"--register-bytes", std::to_string(kBytes), "--rate", "50000000",
                        "--last-byte-file", marks});
  // This is the day of the seeded sale SI-1000, which is why one voucher of the books' own is
  // expected among the padding.
  const HttpReply r = Tally(VoucherRegisterXml(kDemoCompany, "20250410", "20250410"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kBytes);
  const RegisterCounts counts = CountRegister(r.body);
  ASSERT_TRUE(counts.decoded) << r.body.substr(0, 200);
  const size_t filler = counts.filler;
  const size_t own = counts.own;
  EXPECT_EQ(own, 1u);
  // Integer division gives 3000001 / 4000 = 750, so at least 751 generated vouchers are needed. A
  // few huge vouchers would reach the size but fail here.
  EXPECT_GT(filler, kBytes / 4000);
  std::ifstream in(marks);
  std::string word;
  long long us = 0;
  // The file holds a word and then a number. If it is missing or malformed the extraction fails,
  // and so does this check.
  EXPECT_TRUE(in >> word >> us);
  EXPECT_EQ(word, "last_byte");
  EXPECT_GT(us, 0);
  std::remove(marks.c_str());
}

// A Voucher Register padded with a count of generated vouchers: exactly that
// many besides the day's own, each of the same size.
TEST(SimServerTest, RegisterPaddedWithVouchersHoldsThatMany) {
  Child sim = StartSim({"--register-vouchers", "250", "--rate", "50000000"});
  const HttpReply r = Tally(VoucherRegisterXml(kDemoCompany, "20250410", "20250410"));
  ASSERT_EQ(r.status, 200);
  const RegisterCounts counts = CountRegister(r.body);
  ASSERT_TRUE(counts.decoded) << r.body.substr(0, 200);
  const size_t filler = counts.filler;
  const size_t own = counts.own;
  EXPECT_EQ(filler, 250u);
  EXPECT_EQ(own, 1u);
  // These bounds hold the size per voucher: 250 * 3500 = 875000 bytes at the least, and 250 * 4000
  // + 10000 = 1010000 at the most. The extra 10000 leaves room for the envelope and the day's own
  // voucher.
  EXPECT_GT(r.body.size(), size_t{250} * 3500);
  EXPECT_LT(r.body.size(), size_t{250} * 4000 + 10000);
}

TEST(SimServerTest, RefusalsTravelAsTallyWritesThem) {
  Child sim = StartSim();
  VoucherSpec bad = DemoSale("u-1", "SI-9");
  // One letter short of the real type "Sales", so a lookup that accepted a near match would be
  // caught.
  bad.type = "Sale";
  HttpReply r = Tally(ImportXml(kDemoCompany, VoucherXml(bad)));
  // The quotes around the name arrive as XML entities in the raw body, so the searches in this
  // test use the escaped form.
  EXPECT_NE(r.body.find("<LINEERROR>Voucher Type &apos;Sale&apos; does not exist!</LINEERROR>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("<ERRORS>1</ERRORS>"), std::string::npos);
  // The voucher is built afresh so that the ledger is its only mistake. With the wrong type still
  // in place, that refusal could hide this one.
  bad = DemoSale("u-1", "SI-9");
  bad.entries[1].ledger = "Sales Acount";
  r = Tally(ImportXml(kDemoCompany, VoucherXml(bad)));
  EXPECT_NE(r.body.find("Ledger &apos;Sales Acount&apos; does not exist!"), std::string::npos);
  // An unknown ledger is counted as an exception, while the unknown voucher type above was counted
  // as an error.
  EXPECT_NE(r.body.find("<ERRORS>0</ERRORS>"), std::string::npos);
  EXPECT_NE(r.body.find("<EXCEPTIONS>1</EXCEPTIONS>"), std::string::npos);
  // The name is the beginning of the real "Demo Trading Co", so the company must be matched whole.
  r = Tally(VoucherRegisterXml("Demo Trading", "20250415", "20250415"));
  EXPECT_NE(r.body.find("Could not set &apos;SVCurrentCompany&apos; to &apos;Demo Trading&apos;"),
            std::string::npos);
  // A collection for an unknown company is refused as well, not answered empty.
  r = Tally(DuplicateCheckXml("Demo Trading", "1", "Receipt"));
  EXPECT_NE(r.body.find("<STATUS>0</STATUS>"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("<LINEERROR>Could not set &apos;SVCurrentCompany&apos; to &apos;Demo "
                        "Trading&apos;</LINEERROR>"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(r.body.find("<COLLECTION"), std::string::npos);
  // The older import envelope gets Tally's flat RESPONSE, refusals included.
  r = Tally(sim::test::ClassicImportXml(kDemoCompany, VoucherXml(bad)));
  EXPECT_EQ(r.body.rfind("<RESPONSE>\r\n <LINEERROR>Ledger &apos;Sales Acount&apos; does not "
                         "exist!</LINEERROR>\r\n <CREATED>0</CREATED>\r\n",
                         0),
            0u)
      << r.body;
  // The same voucher that counted as an exception in the newer envelope counts as an error in the
  // flat response.
  EXPECT_NE(r.body.find("<ERRORS>1</ERRORS>"), std::string::npos);
}

TEST(SimServerTest, NeverFallsOverOnBadInput) {
  Child sim = StartSim();
  std::string deep;
  // This makes 300000 bytes of opening tags that never close, a depth that could exhaust the stack
  // of a parser that recurses once per level.
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // The plain strings break the HTTP layer, while those from PostBytes are sound HTTP around bad
  // XML. The long Content-Length does not fit in 64 bits. Two entries give their length, 5 and 6,
  // because they hold zero bytes at which a plain literal would be cut off.
  const std::vector<std::string> attacks = {
      "GARBAGE\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n<ENVELOPE>",  // then the client goes
      std::string("\x00\xff\x16\x03\x01", 5),
      PostBytes(deep),
      PostBytes(std::string("\xff\xfe<\x00?\x00", 6)),
      PostBytes("<!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;\">]>"
                "<ENVELOPE>&b;</ENVELOPE>"),
      PostBytes(ImportXml(kDemoCompany, "<VOUCHER><DATE>1</DATE><AMOUNT>x</AMOUNT></VOUCHER>")),
      PostBytes(ImportXml(kDemoCompany, "<LEDGER/><GROUP NAME=\"\"/><VOUCHERTYPE NAME=\"&#4;\"/>")),
  };
  for (const auto& a : attacks) {
    // The reply to the bad input is not looked at. The short limit keeps inputs that leave the
    // server waiting for more from slowing the test.
    RawExchange(kTallyPort, a, std::chrono::milliseconds(500));
    // A plain GET after each input shows that the process still runs and still answers, and the
    // assertion names the input that came just before.
    const HttpReply r = ParseReply(
        RawExchange(kTallyPort, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(r.ok) << "after: " << a.substr(0, 60);
    EXPECT_EQ(r.body, kRunning);
  }
  EXPECT_EQ(Tally("").body, kUnknown);
  EXPECT_EQ(Tally("not xml at all").body, kUnknown);
}

TEST(SimServerTest, RequestsAreReadBack) {
  Child sim = StartSim();
  RawExchange(kTallyPort, PostBytes(VoucherTypeCheckXml("Sales"), "text/plain"));
  Tally(VoucherRegisterXml(kDemoCompany, "20250401", "20250401"));
  RawExchange(kTallyPort, "GET / HTTP/1.0\r\n\r\n");
  const auto log = Control("GET", "/requests");
  // The size is asserted before entries are read by index. A count of 3 also shows that calls to
  // the control interface are not logged.
  ASSERT_EQ(log.as_array().size(), 3u);
  EXPECT_EQ(log.at(0).at("kind"), "voucher_type_check");
  EXPECT_EQ(log.at(0).at("body").as_string(), VoucherTypeCheckXml("Sales"));
  bool saw_type = false;
  // Each header is logged as a pair of name and value. The list is searched because the place of
  // Content-Type in it is not part of the check.
  for (const auto& h : log.at(0).at("headers").as_array())
    saw_type = saw_type || (h.at(0) == "Content-Type" && h.at(1) == "text/plain");
  EXPECT_TRUE(saw_type);
  EXPECT_EQ(log.at(1).at("kind"), "voucher_register");
  EXPECT_EQ(log.at(2).at("method"), "GET");
  EXPECT_EQ(log.at(2).at("version"), "HTTP/1.0");
  Control("DELETE", "/requests");
  EXPECT_TRUE(Control("GET", "/requests").as_array().empty());
}

TEST(SimServerTest, BooksAreLoadedResetAndSavedOnExit) {
  const std::string path = "/tmp/tally-sim-e2e-" + std::to_string(::getpid()) + ".json";
  // With --save the simulator writes its books back to the file it loaded, so the test works on a
  // copy and leaves the shared demo books as they are.
  std::filesystem::copy_file(DemoBooks(), path, std::filesystem::copy_options::overwrite_existing);
  Child sim = StartSim({"--data", path, "--save"});
  // This import must be known to have worked, or the later check that the reset removed it would
  // pass for no reason.
  ASSERT_NE(Tally(ImportXml(kDemoCompany, VoucherXml(DemoSale("kept-uuid", "SI-7"))))
                .body.find("<CREATED>1</CREATED>"),
            std::string::npos);

  // Other books in, then back to the books of the start.
  Control("PUT", "/state", sim::test::kSmallBooks);
  // The new books have the type Sales but not the demo company, so the next request, for that
  // company's register, must be refused.
  EXPECT_NE(Tally(VoucherTypeCheckXml("Sales")).body.find("NAME=\"Sales\""), std::string::npos);
  EXPECT_NE(Tally(VoucherRegisterXml(kDemoCompany, "", "")).body.find("LINEERROR"),
            std::string::npos);
  // The last argument is the status Control expects: books of the wrong shape are answered with
  // 400.
  Control("PUT", "/state", "{\"companies\": 5}", 400);
  // A reset returns to the books as they were loaded, so it drops both the books just put in and
  // the voucher imported before them.
  Control("POST", "/state/reset");
  EXPECT_EQ(Tally(VoucherRegisterXml(kDemoCompany, "20250415", "20250415")).body.find("kept-uuid"),
            std::string::npos);
  ASSERT_NE(Tally(ImportXml(kDemoCompany, VoucherXml(DemoSale("saved-uuid", "SI-8"))))
                .body.find("<CREATED>1</CREATED>"),
            std::string::npos);

  // The books are written on the way out, so the file may be read only after Wait has returned.
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.Stderr();
  const std::string saved = ReadFile(path);
  EXPECT_NE(saved.find("\"saved-uuid\""), std::string::npos);
  EXPECT_EQ(saved.find("\"kept-uuid\""), std::string::npos);

  // The saved books start the next run.
  Child again = StartSim({"--data", path});
  EXPECT_NE(Tally(VoucherRegisterXml(kDemoCompany, "20250415", "20250415")).body.find("saved-uuid"),
            std::string::npos);
  std::remove(path.c_str());
}

TEST(SimServerTest, CommandLineAddressesAndBadStarts) {
  {
    // Child::Start is used directly because StartSim would add the demo books and wait for the
    // usual ports.
    Child sim = Child::Start(
        {BuildPath("tally-sim"), "--listen", "127.0.0.1:2100", "--control", "127.0.0.1:2101"});
    ASSERT_TRUE(WaitForPort(2100)) << sim.Stderr();
    ASSERT_TRUE(WaitForPort(2101));
    // The given address replaces the default one and does not come on top of it.
    EXPECT_FALSE(CanConnect(kTallyPort));
    // Without data there is no company: collections are empty.
    const HttpReply r = ParseReply(RawExchange(2100, PostBytes(VoucherTypeCheckXml("Sales"))));
    EXPECT_EQ(r.body.find("<VOUCHERTYPE NAME"), std::string::npos);
    EXPECT_NE(r.body.find("<COLLECTION>"), std::string::npos);
  }
  {
    Child sim = Child::Start({BuildPath("tally-sim"), "--control", "off"});
    ASSERT_TRUE(WaitForPort(kTallyPort)) << sim.Stderr();
    // The Tally port was up before this check, so a refused connection means that the control
    // interface is off and not merely late.
    EXPECT_FALSE(CanConnect(kControlPort));
  }
  // Each case holds the extra arguments and a piece of the message expected on standard error.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"missing data file", {"--data", "/nonexistent/books.json"}, "cannot read"},
      {"bad option", {"--colour"}, "unknown option --colour"},
      {"bad fault", {"--fault", "explode"}, "no such fault action"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {BuildPath("tally-sim")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child bad = Child::Start(argv);
    // A bad start must end by itself with code 1. A simulator that went on to serve would not
    // return from Wait in this way.
    EXPECT_EQ(bad.Wait(), 1) << c.name;
    EXPECT_NE(bad.Stderr().find(c.message), std::string::npos) << c.name << ": " << bad.Stderr();
  }
  Child help = Child::Start({BuildPath("tally-sim"), "--help"});
  EXPECT_EQ(help.Wait(), 0);
  // Help was asked for, so it goes to standard output with exit code 0, unlike the messages of the
  // bad starts.
  EXPECT_NE(help.Stdout().find("--fault RULE"), std::string::npos);
}

}  // namespace
}  // namespace lr::test
