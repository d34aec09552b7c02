// Overlapping syncs of one voucher against tally-sim: they take turns, so the
// books never hold two vouchers of one number; the same number in another
// company does not wait.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/client.h"
#include "e2e/sim_support.h"

namespace lr::test {
namespace {

constexpr std::string_view kConfirmed = R"({"error":"","status":1})";
constexpr std::string_view kSampleCompany = "Demo Trading Co";
constexpr std::string_view kOtherCompany = "Second Trading Co";

boost::json::object Sample(std::string_view name) {
  std::ifstream in(std::string(LR_SOURCE_DIR) + "/samples/" + std::string(name), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = boost::json::parse(ss.str(), ec);
  EXPECT_FALSE(ec) << name;
  return v.is_object() ? v.as_object() : boost::json::object();
}

std::string Field(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The sample sales invoice, renumbered, under the uuid, in the company.
std::string Invoice(std::string_view number, std::string_view uuid,
                    std::string_view company = kSampleCompany) {
  boost::json::object o = Sample("sales-invoice.json");
  std::string push = Field(o, "push_xml");
  ReplaceAll(push, Field(o, "voucher_number"), number);
  ReplaceAll(push, Field(o, "uuid"), uuid);
  ReplaceAll(push, Field(o, "company_name"), company);
  o["push_xml"] = push;
  o["voucher_number"] = number;
  o["uuid"] = uuid;
  o["company_name"] = company;
  return boost::json::serialize(o);
}

// The sample masters (the invoice's party ledger among them), in the company.
std::string Masters(std::string_view company) {
  boost::json::object o = Sample("masters-import.json");
  std::string xml = Field(o, "push_masters_xml");
  ReplaceAll(xml, kSampleCompany, company);
  o["push_masters_xml"] = xml;
  return boost::json::serialize(o);
}

// The vouchers numbered so in the company's books.
int VouchersNumbered(std::string_view company, std::string_view number) {
  const boost::json::value books = Control("GET", "/state");
  int n = 0;
  for (const auto& c : books.at("companies").as_array()) {
    if (c.at("name").as_string() != company) continue;
    for (const auto& v : c.at("vouchers").as_array()) {
      if (v.at("number").as_string() == number) ++n;
    }
  }
  return n;
}

// Posts the bodies to the relay all at once; their replies' bodies.
std::vector<std::string> PostTogether(const std::vector<std::string>& bodies) {
  std::vector<std::string> replies(bodies.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < bodies.size(); ++i) {
    clients.emplace_back([&, i] { replies[i] = PostRelay(bodies[i]).body; });
  }
  for (auto& c : clients) c.join();
  return replies;
}

// tally-sim answers every request 300 ms late, so that two syncs posted
// together overlap for their whole length unless something makes one wait.
class VoucherTurnsConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.emplace(StartSim({"--latency", "300"}));
    relay_.emplace(StartRelay());
    ASSERT_EQ(PostRelay(Masters(kSampleCompany)).body, R"({"error":"","status":0})");
  }
  void TearDown() override { ExpectNoSanitizerReport(*relay_); }
  std::optional<Child> sim_;
  std::optional<Child> relay_;
};

TEST_F(VoucherTurnsConcurrencyTest, TwoUuidsOneVoucherTheOtherRefusedAsADuplicate) {
  const auto replies =
      PostTogether({Invoice("OVL-1", "ovl-uuid-a"), Invoice("OVL-1", "ovl-uuid-b")});
  const std::string refusal =
      R"({"error":"duplicate voucher number OVL-1 in voucher type 'Sales' on 2025-04-15",)"
      R"("status":0})";
  EXPECT_TRUE((replies[0] == kConfirmed && replies[1] == refusal) ||
              (replies[1] == kConfirmed && replies[0] == refusal))
      << replies[0] << "\n"
      << replies[1];
  EXPECT_EQ(VouchersNumbered(kSampleCompany, "OVL-1"), 1);
}

TEST_F(VoucherTurnsConcurrencyTest, ARetryWithTheSameUuidIsAnEditOfTheOneVoucher) {
  const auto replies = PostTogether({Invoice("OVL-2", "ovl-uuid"), Invoice("OVL-2", "ovl-uuid")});
  EXPECT_EQ(replies[0], kConfirmed);
  EXPECT_EQ(replies[1], kConfirmed);
  EXPECT_EQ(VouchersNumbered(kSampleCompany, "OVL-2"), 1);
}

TEST_F(VoucherTurnsConcurrencyTest, TheSameNumberInAnotherCompanyDoesNotWait) {
  // A second company: the demo company's books under another name.
  boost::json::value books = Control("GET", "/state");
  auto& companies = books.at("companies").as_array();
  boost::json::value other = companies.at(0);
  other.at("name") = kOtherCompany;
  companies.push_back(other);
  Control("PUT", "/state", boost::json::serialize(books));
  Control("DELETE", "/requests");

  const auto replies = PostTogether({Invoice("OVL-3", "ovl-uuid-a", kSampleCompany),
                                     Invoice("OVL-3", "ovl-uuid-b", kOtherCompany)});
  EXPECT_EQ(replies[0], kConfirmed);
  EXPECT_EQ(replies[1], kConfirmed);
  EXPECT_EQ(VouchersNumbered(kSampleCompany, "OVL-3"), 1);
  EXPECT_EQ(VouchersNumbered(kOtherCompany, "OVL-3"), 1);

  // Overlapping in time: each company's first call to Tally came before the
  // other's last (one after the other, one would end before the other began).
  const boost::json::value requests = Control("GET", "/requests");
  const auto span = [&](std::string_view company) {
    const std::string tag = "<SVCURRENTCOMPANY>" + std::string(company) + "</SVCURRENTCOMPANY>";
    std::pair<int64_t, int64_t> s{-1, -1};
    for (const auto& r : requests.as_array()) {
      if (std::string_view(r.at("body").as_string()).find(tag) == std::string_view::npos) continue;
      const int64_t seq = r.at("seq").as_int64();
      if (s.first < 0) s.first = seq;
      s.second = seq;
    }
    return s;
  };
  const auto a = span(kSampleCompany), b = span(kOtherCompany);
  ASSERT_GE(a.first, 0);
  ASSERT_GE(b.first, 0);
  EXPECT_LT(a.first, b.second);
  EXPECT_LT(b.first, a.second);
}

}  // namespace
}  // namespace lr::test
