// The simulator's data file and control interface.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim_test_util.h"
#include "tally-sim/control.h"
#include "tally-sim/state_json.h"

namespace lr::sim::test {
namespace {

// Reads in binary mode, so the text holds the file's bytes without line-end conversion. A file
// that cannot be opened gives an empty string and no error; callers notice through a check for
// empty text or a failed parse.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SimStateTest, SavedBooksReloadToTheSameBooks) {
  auto engine = SmallEngine();
  VoucherSpec v = Sale("u-1", "INV-1");
  // An element outside the known voucher fields, with an escaped ampersand in it, so the round
  // trip also covers extra XML and its escaping.
  v.extra = "<UDF:NOTE.LIST TYPE=\"String\"><UDF:NOTE>a &amp; b</UDF:NOTE></UDF:NOTE.LIST>";
  ASSERT_EQ(Import(*engine, VoucherXml(v)).Count("CREATED"), 1);
  const std::string saved = engine->StateJson();
  // Both the JSON and the register reply are kept from before the reload. Equal JSON shows that
  // saving is stable, and an equal reply shows that nothing visible to a client was lost on the
  // way.
  const std::string before = Ask(*engine, VoucherRegisterXml("Test Co", "", ""));

  Engine reloaded;
  std::string error;
  ASSERT_TRUE(reloaded.LoadJson(saved, &error)) << error;
  EXPECT_EQ(reloaded.StateJson(), saved);
  EXPECT_EQ(Ask(reloaded, VoucherRegisterXml("Test Co", "", "")), before);
  // New objects continue the ids rather than reusing them.
  ASSERT_EQ(Import(reloaded, VoucherXml(Sale("u-2", "INV-2"))).Count("CREATED"), 1);
  // The one-day range leaves out the seed receipt of 20250401, so exactly the two sales remain.
  // The size is asserted first because the lines below index both.
  const auto vouchers = Register(reloaded, "20250415", "20250415");
  ASSERT_EQ(vouchers.size(), 2u);
  EXPECT_NE(vouchers[0].ChildText("GUID"), vouchers[1].ChildText("GUID"));
  EXPECT_LT(std::stoll(vouchers[0].ChildText("MASTERID")),
            std::stoll(vouchers[1].ChildText("MASTERID")));
}

// Each row breaks one rule, and the expected text gives the path to the faulty element with
// zero-based positions. The row with "A" and "a" shows that company names count as equal
// regardless of case.
TEST(SimStateTest, RefusesABadDataFileNamingThePlace) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the start of the error
  } cases[] = {
      {"not json", "{", "data: invalid JSON"},
      {"not an object", "[]", "data: must be a JSON object"},
      {"company without a name", R"({"companies": [{}]})", "companies[0]: name is required"},
      {"two companies of a name", R"({"companies": [{"name": "A"}, {"name": "a"}]})",
       "companies[1]: the name a is taken"},
      {"ledger without a group", R"({"companies": [{"name": "A", "ledgers": [{"name": "L"}]}]})",
       "companies[0].ledgers[0]: parent is required"},
      {"bad amount",
       R"({"companies": [{"name": "A", "ledgers": [{"name": "L", "parent": "G", "opening_balance": "1,0"}]}]})",
       "companies[0].ledgers[0]: opening_balance is not an amount"},
      {"bad date",
       R"({"companies": [{"name": "A", "vouchers": [{"date": "2025-13-01", "voucher_type": "Sales"}]}]})",
       "companies[0].vouchers[0]: date is not a date"},
      {"bad extra xml",
       R"({"companies": [{"name": "A", "vouchers": [{"date": "20250101", "voucher_type": "Sales", "extra_xml": ["<a>"]}]}]})",
       "companies[0].vouchers[0].extra_xml[0]: not XML"},
      {"wrong kind", R"({"companies": [{"name": "A", "loaded": "yes"}]})",
       "companies[0]: loaded must be true or false"},
  };
  for (const auto& c : cases) {
    // A new engine for each row, so no books from an earlier row can influence the result.
    Engine engine;
    std::string error;
    EXPECT_FALSE(engine.LoadJson(c.json, &error)) << c.name;
    // Compares just as many characters as the row lists, since further detail may follow them. An
    // error shorter than that is taken whole and fails the comparison.
    EXPECT_EQ(error.substr(0, c.want.size()), c.want) << c.name << ": " << error;
  }
}

TEST(SimStateTest, TheShippedDemoBooksLoad) {
  // Built from the source directory set at compile time, so the test does not depend on the
  // directory it is run from.
  const auto path = std::filesystem::path(LR_SOURCE_DIR) / "data" / "demo-company.json";
  const std::string text = ReadFile(path.string());
  ASSERT_FALSE(text.empty());
  State state;
  std::string error;
  ASSERT_TRUE(StateFromJson(text, &state, &error)) << error;
  ASSERT_EQ(state.companies.size(), 1u);
  const Company& c = state.companies[0];
  EXPECT_EQ(state.active_company, c.name);
  for (const char* type :
       {"Contra", "Credit Note", "Debit Note", "Delivery Note", "Journal", "Memorandum", "Payment",
        "Physical Stock", "Purchase", "Purchase Order", "Receipt", "Receipt Note", "Rejections In",
        "Rejections Out", "Reversing Journal", "Sales", "Sales Order", "Stock Journal"}) {
    // The assertion stops the test at a missing type, because the next line reads through the
    // pointer; a type that is merely not reserved is reported and the loop goes on.
    const Master* m = c.Find(MasterKind::kVoucherType, type);
    ASSERT_NE(m, nullptr) << type;
    EXPECT_TRUE(m->reserved) << type;
  }
  // Every ledger sits in a group of the books, every voucher balances on
  // known ledgers.
  for (const auto& l : c.ledgers)
    EXPECT_NE(c.Find(MasterKind::kGroup, l.parent), nullptr) << l.name;
  for (const auto& v : c.vouchers) {
    Amount total = 0;
    for (const auto& e : v.entries) {
      EXPECT_NE(c.Find(MasterKind::kLedger, e.ledger), nullptr) << e.ledger;
      total += e.amount;
    }
    // Debits are negative and credits positive, so a balanced voucher sums to exactly zero, with
    // no tolerance for rounding.
    EXPECT_EQ(total, 0) << v.number;
  }
}

// Drives Control directly through Handle, with no server or socket. Control works on the fixture's
// own engine, fault settings and log through pointers, so tests can change those and look at them
// from both sides. They are declared before control_ and therefore destroyed after it.
class SimControlTest : public ::testing::Test {
 protected:
  SimControlTest() : engine_(SmallEngine()) {
    // An empty string reports success; other text makes the request fail with that text. The
    // counter lets a test see how often the hook ran.
    hooks_.faults_changed = [this] {
      ++changes_;
      return std::string();
    };
    // A fixed count that OtherResources expects back from the release request.
    hooks_.release_stalled = [] { return 3; };
    hooks_.data_path = path_;
    control_ = std::make_unique<Control>(engine_.get(), &faults_, &log_, hooks_);
  }
  // Most tests write no file; the removal then fails, and its result is ignored.
  ~SimControlTest() override { std::remove(path_.c_str()); }

  // Sends one request, checks its status and returns the parsed body. Error replies must be JSON
  // as well, since every body is parsed. The checks are EXPECT because fatal gtest assertions
  // cannot be used in a function that returns a value.
  boost::json::value Call(std::string_view method, std::string_view target, int want_status,
                          std::string_view body = "") {
    const ControlReply r = control_->Handle(method, target, body);
    EXPECT_EQ(r.status, want_status) << method << " " << target << ": " << r.body;
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }

  std::unique_ptr<Engine> engine_;
  FaultSettings faults_;
  RequestLog log_;
  ControlHooks hooks_;
  int changes_ = 0;
  // Tests run side by side in separate processes: one file each.
  std::string path_ =
      ::testing::TempDir() + "sim-control-test-" + std::to_string(::getpid()) + ".json";
  std::unique_ptr<Control> control_;
};

TEST_F(SimControlTest, FaultsAreSetMergedAndCleared) {
  auto v = Call("PUT", "/faults", 200,
                R"({"serialize": true, "rules": [{"action": "close", "kind": "import"}]})");
  EXPECT_EQ(v.at("serialize"), true);
  EXPECT_TRUE(faults_.serialize);
  ASSERT_EQ(faults_.rules.size(), 1u);
  // The query string plays no part in finding the resource. PATCH keeps what its body leaves out,
  // so the rule set by PUT is still there.
  v = Call("PATCH", "/faults?x=1", 200, R"({"refuse": true})");
  EXPECT_TRUE(faults_.refuse);
  EXPECT_EQ(faults_.rules.size(), 1u);
  // POST merges in the same way. A single latency_ms sets both ends of the range, so minimum and
  // maximum are 7.
  Call("POST", "/faults", 200, R"({"latency_ms": 7})");
  EXPECT_EQ(faults_.latency_max_ms, 7);
  v = Call("GET", "/faults", 200);
  EXPECT_EQ(v.at("latency_min_ms"), 7);
  EXPECT_EQ(v.at("rules").as_array().size(), 1u);
  v = Call("PUT", "/faults", 400, R"({"rules": [{"action": "nope"}]})");
  EXPECT_NE(std::string(v.at("error").as_string()).find("nope"), std::string::npos);
  EXPECT_TRUE(faults_.refuse);  // a refused change leaves everything as it was
  Call("DELETE", "/faults", 200);
  EXPECT_FALSE(faults_.refuse);
  EXPECT_TRUE(faults_.rules.empty());
  // PUT, PATCH, POST and DELETE make four; the refused PUT and the GET do not call the hook.
  EXPECT_EQ(changes_, 4);  // every accepted change reached the server
  Call("HEAD", "/faults", 405);
}

TEST_F(SimControlTest, AFailedChangeIsReported) {
  hooks_.faults_changed = [] { return std::string("cannot listen on 127.0.0.1:2000"); };
  // Control is built again so that it works with the replaced hook.
  control_ = std::make_unique<Control>(engine_.get(), &faults_, &log_, hooks_);
  auto v = Call("PATCH", "/faults", 500, R"({"refuse": false})");
  EXPECT_EQ(v.at("error"), "cannot listen on 127.0.0.1:2000");
}

TEST_F(SimControlTest, RequestsAreReadBackAndForgotten) {
  LoggedRequest r;
  r.method = "POST";
  r.target = "/";
  r.version = "HTTP/1.1";
  r.headers = {{"Content-Type", "application/xml"}};
  // The byte 0xff cannot occur in UTF-8, so it cannot appear as it is in a JSON reply.
  r.body = "<ENVELOPE>\xff</ENVELOPE>";
  r.kind = RequestKind::kImportVouchers;
  r.fault = "close";
  log_.Add(r);
  r.kind = RequestKind::kStatus;
  r.fault = "";
  log_.Add(r);
  auto v = Call("GET", "/requests", 200);
  ASSERT_EQ(v.as_array().size(), 2u);
  const auto& first = v.at(0);
  EXPECT_EQ(first.at("seq"), 1);
  EXPECT_EQ(first.at("kind"), "import_vouchers");
  EXPECT_EQ(first.at("fault"), "close");
  // The bad byte comes back as U+FFFD, three bytes in UTF-8. The original body has 22 bytes and
  // the text shown has 24; body_bytes reports the 22.
  EXPECT_EQ(first.at("body"), "<ENVELOPE>\xef\xbf\xbd</ENVELOPE>");
  EXPECT_EQ(first.at("body_bytes"), r.body.size());
  EXPECT_EQ(first.at("headers").at(0).at(1), "application/xml");
  EXPECT_EQ(v.at(1).at("seq"), 2);
  EXPECT_EQ(Call("GET", "/", 200).at("requests"), 2);
  Call("DELETE", "/requests", 200);
  EXPECT_TRUE(Call("GET", "/requests", 200).as_array().empty());
  log_.Add(r);
  EXPECT_EQ(Call("GET", "/requests", 200).at(0).at("seq"), 3);  // numbering goes on
}

TEST_F(SimControlTest, BooksAreLoadedResetAndSaved) {
  ASSERT_EQ(Import(*engine_, VoucherXml(Sale("u-1", "INV-1"))).Count("CREATED"), 1);
  auto state = Call("GET", "/state", 200);
  // The seed receipt and the new sale.
  EXPECT_EQ(state.at("companies").at(0).at("vouchers").as_array().size(), 2u);

  Call("POST", "/state/save", 200);
  State saved;
  std::string error;
  ASSERT_TRUE(StateFromJson(ReadFile(path_), &saved, &error)) << error;
  EXPECT_EQ(saved.companies.at(0).vouchers.size(), 2u);

  Call("POST", "/state/reset", 200);  // back to the books the engine started with: none
  EXPECT_TRUE(Call("GET", "/state", 200).at("companies").as_array().empty());

  Call("PUT", "/state", 200, ReadFile(path_));
  // Finds the sale alone, as the seed receipt lies outside this day; a result of 1 shows that the
  // saved file restored the books after the reset emptied them.
  EXPECT_EQ(Register(*engine_, "20250415", "20250415").size(), 1u);
  auto v = Call("PUT", "/state", 400, R"({"companies": [{}]})");
  EXPECT_EQ(v.at("error"), "companies[0]: name is required");
  EXPECT_EQ(Register(*engine_, "20250415", "20250415").size(), 1u);  // unchanged

  // Without a data path there is nowhere to save, which is answered with a conflict, not a server
  // error.
  hooks_.data_path.clear();
  control_ = std::make_unique<Control>(engine_.get(), &faults_, &log_, hooks_);
  Call("POST", "/state/save", 409);
}

// A known resource asked with the wrong method gives 405, an unknown one 404.
TEST_F(SimControlTest, OtherResources) {
  EXPECT_EQ(Call("POST", "/stalled/release", 200).at("released"), 3);
  Call("GET", "/stalled/release", 405);
  Call("GET", "/nothing", 404);
  Call("DELETE", "/state", 405);
  Call("GET", "/state/reset", 405);
  Call("POST", "/", 405);
}

}  // namespace
}  // namespace lr::sim::test
