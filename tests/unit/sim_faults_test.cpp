// The simulator's fault switches and command line.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "tally-sim/faults.h"
#include "tally-sim/options.h"

namespace lr::sim {
namespace {

// Checks how PlanFor turns a list of fault rules into one action per request, how the settings
// travel to and from JSON, and how rules, latency and the other options are read from command-line
// text. The rules keep their counters inside the FaultSettings, so PlanFor changes the settings it
// is given and the order of requests decides the outcome. The parsers return a bool, write their
// result through a pointer and explain a refusal in an error string. The tests reuse one settings
// or options object across calls to show what a call keeps and what it resets.
FaultRule Rule(FaultAction action, std::string kind, int64_t nth = 0, int64_t times = 0) {
  FaultRule r;
  r.action = action;
  r.kind = std::move(kind);
  r.nth = nth;
  r.times = times;
  return r;
}

// The actions taken for a run of requests.
std::vector<FaultAction> Actions(FaultSettings* s, const std::vector<RequestKind>& kinds) {
  // A fixed seed makes the run repeatable. The settings used here set no latency, and the expected
  // actions do not depend on the draw.
  std::mt19937_64 rng(1);
  std::vector<FaultAction> out;
  // The same settings go into each call, so the rule counters carry over from one request to the
  // next. With a fresh copy per call, a rule for the third request would not fire.
  for (RequestKind k : kinds) out.push_back(PlanFor(s, k, &rng).action);
  return out;
}

TEST(SimFaultPlanTest, RulesPickTheirRequests) {
  using K = RequestKind;
  using A = FaultAction;
  constexpr A N = A::kNone;
  // The wanted actions below line up with these seven places. The kind "voucher_register" matches
  // places 3 and 5, "import" matches 4 and 6, and "export" matches 1, 2, 3 and 5. The status
  // request counts as neither import nor export.
  const std::vector<K> flow = {
      K::kVoucherTypeCheck, K::kDuplicateCheck, K::kVoucherRegister, K::kImportVouchers,
      K::kVoucherRegister,  K::kImportMasters,  K::kStatus};
  // With nth and times both 0 a rule fires on each match. With nth alone it fires once; with both
  // it covers a window, so nth 2 and times 3 means matches 2, 3 and 4. In the last case the export
  // rule reaches its third match at place 3, while the register rule has counted one and fires at
  // place 5.
  struct Case {
    const char* name;
    std::vector<FaultRule> rules;
    std::vector<A> want;
  } cases[] = {
      {"no rule", {}, {N, N, N, N, N, N, N}},
      {"every request", {Rule(A::kClose, "any")}, std::vector<A>(7, A::kClose)},
      {"only the nth request", {Rule(A::kEmpty, "any", 3)}, {N, N, A::kEmpty, N, N, N, N}},
      {"only one kind",
       {Rule(A::kGarbage, "voucher_register")},
       {N, N, A::kGarbage, N, A::kGarbage, N, N}},
      {"the nth of a kind",
       {Rule(A::kStall, "voucher_register", 2)},
       {N, N, N, N, A::kStall, N, N}},
      {"the first n times",
       {Rule(A::kUtf16, "export", 0, 2)},
       {A::kUtf16, A::kUtf16, N, N, N, N, N}},
      {"from the nth on, so many times",
       {Rule(A::kHttpError, "any", 2, 3)},
       {N, A::kHttpError, A::kHttpError, A::kHttpError, N, N, N}},
      {"both imports",
       {Rule(A::kShortBody, "import")},
       {N, N, N, A::kShortBody, N, A::kShortBody, N}},
      {"the status check", {Rule(A::kRawGarbage, "status")}, {N, N, N, N, N, N, A::kRawGarbage}},
      {"the first rule that fires wins; every rule counts",
       {Rule(A::kClose, "voucher_register", 2), Rule(A::kEmpty, "export", 3)},
       {N, N, A::kEmpty, N, A::kClose, N, N}},
  };
  for (auto& c : cases) {
    // Fresh settings for each case start the counters at zero.
    FaultSettings s;
    s.rules = c.rules;
    EXPECT_EQ(Actions(&s, flow), c.want) << c.name;
  }
}

TEST(SimFaultPlanTest, CarriesTheRuleDetailsAndLatency) {
  FaultSettings s;
  // Equal bounds make the random latency a constant 40, so the delays below can be compared
  // exactly.
  s.latency_min_ms = 40;
  s.latency_max_ms = 40;
  FaultRule delay = Rule(FaultAction::kDelay, "import_vouchers");
  delay.delay_ms = 100;
  FaultRule error = Rule(FaultAction::kHttpError, "voucher_register");
  error.process = false;
  FaultRule reply = Rule(FaultAction::kReply, "duplicate_check");
  reply.body = "<RESPONSE>x</RESPONSE>";
  s.rules = {delay, error, reply};
  std::mt19937_64 rng(7);

  FaultPlan p = PlanFor(&s, RequestKind::kImportVouchers, &rng);
  EXPECT_EQ(p.action, FaultAction::kDelay);
  // The rule's own delay is added to the latency: 100 + 40 = 140.
  EXPECT_EQ(p.delay_ms, 140);
  p = PlanFor(&s, RequestKind::kVoucherRegister, &rng);
  // The rule sets no status, so an HTTP error falls back to 500.
  EXPECT_EQ(p.status, 500);
  EXPECT_FALSE(p.process);
  // A rule without a body leaves the plan's body unset, which is not the same as an empty body.
  EXPECT_FALSE(p.body.has_value());
  EXPECT_EQ(p.delay_ms, 40);
  p = PlanFor(&s, RequestKind::kDuplicateCheck, &rng);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "<RESPONSE>x</RESPONSE>");
  // Two requests of other kinds followed the import, and the counters stayed at 1: a rule counts
  // just the requests of its kind.
  EXPECT_EQ(s.rules[0].matched, 1);
  EXPECT_EQ(s.rules[0].applied, 1);

  // A random latency stays within its bounds and varies.
  s.latency_min_ms = 10;
  // The three rules are still in place, but none matches a status request, so the delay seen here
  // is latency alone.
  s.latency_max_ms = 20;
  std::set<int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const int64_t d = PlanFor(&s, RequestKind::kStatus, &rng).delay_ms;
    EXPECT_GE(d, 10);
    EXPECT_LE(d, 20);
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(SimFaultJsonTest, ReadsWritesAndMerges) {
  FaultSettings s;
  std::string error;
  ASSERT_TRUE(FaultsFromJson(
      R"({"latency_ms": 25, "serialize": true, "rules": [
            {"action": "http_error", "kind": "import", "nth": 2, "status": 503, "body": "down"},
            {"action": "stall", "kind": "voucher_register", "times": 1, "process": false}]})",
      true, &s, &error))
      << error;
  // The single latency_ms sets both bounds, which gives a fixed delay.
  EXPECT_EQ(s.latency_min_ms, 25);
  EXPECT_EQ(s.latency_max_ms, 25);
  EXPECT_TRUE(s.serialize);
  ASSERT_EQ(s.rules.size(), 2u);
  EXPECT_EQ(s.rules[0].status, 503);
  EXPECT_EQ(s.rules[0].body, "down");
  EXPECT_FALSE(s.rules[1].process);

  // A merge changes only what it names.
  ASSERT_TRUE(FaultsFromJson(R"({"refuse": true})", false, &s, &error)) << error;
  EXPECT_TRUE(s.refuse);
  EXPECT_TRUE(s.serialize);
  EXPECT_EQ(s.rules.size(), 2u);
  // A replacement starts from nothing.
  ASSERT_TRUE(FaultsFromJson(R"({"latency_min_ms": 5, "latency_max_ms": 9})", true, &s, &error));
  EXPECT_FALSE(s.refuse);
  EXPECT_TRUE(s.rules.empty());
  EXPECT_EQ(s.latency_min_ms, 5);

  // What GET /faults writes can be sent back as it is.
  s.rules = {Rule(FaultAction::kClose, "import_masters", 1)};
  // A counter that is not zero shows that it is written out but not taken back in.
  s.rules[0].matched = 4;
  const std::string text = FaultsToJson(s);
  const auto v = boost::json::parse(text);
  EXPECT_EQ(v.at("rules").at(0).at("action"), "close");
  EXPECT_EQ(v.at("rules").at(0).at("matched"), 4);
  FaultSettings back;
  ASSERT_TRUE(FaultsFromJson(text, true, &back, &error)) << error;
  EXPECT_EQ(back.rules.at(0).kind, "import_masters");
  EXPECT_EQ(back.rules.at(0).matched, 0);  // counters restart
}

TEST(SimFaultJsonTest, RefusesBadSettingsAndKeepsTheOld) {
  const char* bad[] = {
      "",
      "[]",
      R"({"latency": 5})",
      R"({"latency_ms": -1})",
      R"({"latency_min_ms": 9, "latency_max_ms": 5})",
      R"({"serialize": "yes"})",
      R"({"rules": {}})",
      R"({"rules": [{}]})",
      R"({"rules": [{"action": "explode"}]})",
      R"({"rules": [{"action": "close", "kind": "imports"}]})",
      R"({"rules": [{"action": "close", "nth": -2}]})",
      R"({"rules": [{"action": "http_error", "status": 700}]})",
      R"({"rules": [{"action": "reply"}]})",
      R"({"rules": [{"action": "close", "colour": "red"}]})",
  };
  // The texts are sent as replacements, which start from default settings when they succeed. That
  // serialize is still true shows that a refused text leaves the old settings as they were, even
  // when the fault sits deep inside a rule.
  for (const char* text : bad) {
    FaultSettings s;
    s.serialize = true;
    std::string error;
    EXPECT_FALSE(FaultsFromJson(text, true, &s, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_TRUE(s.serialize) << text;
  }
}

TEST(SimFaultRuleTest, CommandLineRules) {
  FaultRule r;
  std::string error;
  ASSERT_TRUE(ParseFaultRule("close", &r, &error)) << error;
  EXPECT_EQ(r.action, FaultAction::kClose);
  // A rule that names no kind applies to any request.
  EXPECT_EQ(r.kind, "any");
  ASSERT_TRUE(
      ParseFaultRule("http_error:kind=voucher_register,nth=2,status=502,process=false", &r, &error))
      << error;
  EXPECT_EQ(r.kind, "voucher_register");
  EXPECT_EQ(r.nth, 2);
  EXPECT_EQ(r.status, 502);
  EXPECT_FALSE(r.process);
  // The comma and blank inside the body belong to its text; the comma does not start a new
  // setting.
  ASSERT_TRUE(ParseFaultRule("reply:kind=import,body=<RESPONSE>a, b</RESPONSE>", &r, &error));
  EXPECT_EQ(r.body, "<RESPONSE>a, b</RESPONSE>");
  // A bare "reply" is refused because that action needs a body, just as it does in JSON.
  for (const char* bad : {"", "boom", "close:nth", "close:nth=x", "close:kind=nope",
                          "close:process=maybe", "reply", "delay:delay_ms=-5", "close:who=me"}) {
    EXPECT_FALSE(ParseFaultRule(bad, &r, &error)) << bad;
  }
  int64_t lo = 0, hi = 0;
  EXPECT_TRUE(ParseLatency("250", &lo, &hi, &error));
  EXPECT_EQ(lo, 250);
  EXPECT_EQ(hi, 250);
  EXPECT_TRUE(ParseLatency("100-500", &lo, &hi, &error));
  EXPECT_EQ(lo, 100);
  EXPECT_EQ(hi, 500);
  // A range needs both ends, in rising order and in whole numbers.
  for (const char* bad : {"", "-", "5-", "500-100", "fast", "1.5"})
    EXPECT_FALSE(ParseLatency(bad, &lo, &hi, &error)) << bad;
}

TEST(SimOptionsTest, ParsesTheCommandLine) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({}, &o, &error)) << error;
  EXPECT_EQ(o.listen.host, "127.0.0.1");
  EXPECT_EQ(o.listen.port, 2000);
  EXPECT_EQ(o.control.port, 2001);
  EXPECT_TRUE(o.control_enabled);

  // Options are accepted both as two arguments and joined by an equals sign. An IPv6 host is
  // written in brackets so that its colons are not taken for the port's; the brackets are dropped
  // from the stored host.
  ASSERT_TRUE(ParseOptions({"--listen", "0.0.0.0:9000", "--control=[::1]:9001", "--data", "b.json",
                            "--save", "--latency=10-20", "--serialize", "--refuse", "--fault",
                            "close:kind=import", "--fault=stall:nth=3", "--seed", "42", "--quiet"},
                           &o, &error))
      << error;
  EXPECT_EQ(o.listen.host, "0.0.0.0");
  EXPECT_EQ(o.listen.port, 9000);
  EXPECT_EQ(o.control.host, "::1");
  EXPECT_EQ(o.control.port, 9001);
  EXPECT_EQ(o.data_path, "b.json");
  EXPECT_TRUE(o.save);
  EXPECT_EQ(o.faults.latency_min_ms, 10);
  EXPECT_EQ(o.faults.latency_max_ms, 20);
  EXPECT_TRUE(o.faults.serialize);
  EXPECT_TRUE(o.faults.refuse);
  // Each --fault adds a rule, in the order given, and that order matters because the first rule
  // that fires wins.
  ASSERT_EQ(o.faults.rules.size(), 2u);
  EXPECT_EQ(o.faults.rules[1].action, FaultAction::kStall);
  EXPECT_TRUE(o.has_seed);
  EXPECT_EQ(o.seed, 42u);
  EXPECT_TRUE(o.quiet);

  ASSERT_TRUE(ParseOptions({"--control", "off", "--listen", "2100"}, &o, &error));
  EXPECT_FALSE(o.control_enabled);
  // A value without a colon is read as a port.
  EXPECT_EQ(o.listen.port, 2100);

  ASSERT_TRUE(ParseOptions({"--register-vouchers", "5000", "--rate=1000000"}, &o, &error)) << error;
  EXPECT_EQ(o.register_vouchers, 5000u);
  EXPECT_EQ(o.register_bytes, 0u);
  EXPECT_EQ(o.rate, 1000000u);
  ASSERT_TRUE(ParseOptions({"--register-bytes=4096"}, &o, &error)) << error;
  EXPECT_EQ(o.register_bytes, 4096u);
  // The 5000 of the call before is gone although the same Options is passed in.
  EXPECT_EQ(o.register_vouchers, 0u);

  // Some of these fail on a combination: --save without --data, both register sizes at once, and a
  // control address equal to the default listen address. Ports 0 and 70000 lie outside the usable
  // range, and -1 must not wrap round to a huge unsigned count.
  const std::vector<std::vector<std::string>> bad = {
      {"--listen"},
      {"--listen", "host:"},
      {"--listen", "h:70000"},
      {"--listen", "h:0"},
      {"--save"},
      {"--serialize=yes"},
      {"--fault", "boom"},
      {"--latency", "x"},
      {"--seed", "12a"},
      {"--register-vouchers", "-1"},
      {"--register-vouchers", "many"},
      {"--register-bytes", "4096", "--register-vouchers", "10"},
      {"--what"},
      {"--control", "127.0.0.1:2000"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

}  // namespace
}  // namespace lr::sim
