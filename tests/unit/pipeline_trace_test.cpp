// The sync step trace: the two REMOTEID scanners, the ID lists and the exact
// trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/regex.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/envelope.h"
#include "gateway/reply_limits.h"
#include "heap_count.h"
#include "pipeline/step.h"
#include "pipeline/trace.h"

namespace lr {
namespace {

// Gives the scanner's values raw: blanks, empty values and repeats are kept. CollectRemoteIDs is
// where they are trimmed and dropped.
std::vector<std::string> Values(const RemoteIDPattern& p, std::string_view text) {
  std::vector<std::string> out;
  for (const auto v : p.FindAllValues(text)) out.emplace_back(v);
  return out;
}

using Strings = std::vector<std::string>;

// The name matches in any case but must not follow an ASCII letter, digit or underscore; a
// non-ASCII character before it counts as a boundary. The blanks allowed around the equals sign
// are space, tab, CR, LF and form feed, and the value needs double quotes.
TEST(RemoteIDAttrReTest, Matches) {
  struct Case {
    std::string name, text;
    // Values in text order, without overlap. In REMOTEID="REMOTEID="x" the first value runs to the
    // next quote and is REMOTEID= with nothing after it; the search goes on behind that quote,
    // where the rest, x", gives no match.
    Strings want;
  } cases[] = {
      {"plain", "<VOUCHER REMOTEID=\"abc\">", {"abc"}},
      {"lower_case", "<voucher remoteid=\"abc\">", {"abc"}},
      {"mixed_case", "RemoteId=\"abc\"", {"abc"}},
      {"spaces_around_equals", "REMOTEID \t\r\n\f= \n\"abc\"", {"abc"}},
      {"vertical_tab_is_no_space", "REMOTEID\v=\"abc\"", {}},
      {"nbsp_is_no_space", "REMOTEID\u00a0=\"abc\"", {}},
      {"at_start_of_text", "REMOTEID=\"a\"", {"a"}},
      {"letter_before_no_boundary", "XREMOTEID=\"a\"", {}},
      {"digit_before_no_boundary", "1REMOTEID=\"a\"", {}},
      {"underscore_before_no_boundary", "_REMOTEID=\"a\"", {}},
      {"punctuation_before", ".REMOTEID=\"a\" :REMOTEID=\"b\"", {"a", "b"}},
      {"non_ascii_before_is_boundary", "\u00e9REMOTEID=\"a\"", {"a"}},
      {"longer_name", "REMOTEIDS=\"a\" REMOTEID_X=\"b\"", {}},
      {"single_quotes", "REMOTEID='a'", {}},
      {"value_spans_lines", "REMOTEID=\"a\nb\"", {"a\nb"}},
      {"value_keeps_angle_brackets", "REMOTEID=\"<a>\"", {"<a>"}},
      {"empty_value", "REMOTEID=\"\"", {""}},
      {"no_closing_quote", "REMOTEID=\"abc", {}},
      {"later_unclosed", "REMOTEID=\"a\" REMOTEID=\"b", {"a"}},
      {"failed_candidate_then_match", "REMOTEID=x REMOTEID \"y\" REMOTEID=\"z\"", {"z"}},
      {"adjacent_matches", "REMOTEID=\"a\"REMOTEID=\"b\"", {"a", "b"}},
      {"matches_do_not_overlap", "REMOTEID=\"REMOTEID=\"x\"", {"REMOTEID="}},
      {"invalid_utf8_in_value", "REMOTEID=\"a\xff\x80z\"", {"a\xff\x80z"}},
      {"text_ends_in_name", "xx REMOTEID", {}},
      {"element_form_not_found", "<REMOTEID>a</REMOTEID>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Values(RemoteIDAttrRe(), c.text), c.want) << c.name;
}

// After the name must come the closing bracket or one of the blanks the attribute form allows,
// which rules out longer names and self-closing tags. The value ends at the first opening bracket,
// and the end tag must start right there with no blank inside it, so nested markup rejects the
// element.
TEST(RemoteIDElemReTest, Matches) {
  struct Case {
    std::string name, text;
    Strings want;
  } cases[] = {
      {"plain", "<REMOTEID>abc</REMOTEID>", {"abc"}},
      {"any_case", "<remoteId>abc</REMOTEid>", {"abc"}},
      {"with_attributes", "<REMOTEID TYPE=\"String\">abc</REMOTEID>", {"abc"}},
      {"tab_then_attributes", "<REMOTEID\tA=\"1\"\nB=\"2\">abc</REMOTEID>", {"abc"}},
      {"space_only", "<REMOTEID >abc</REMOTEID>", {"abc"}},
      {"attribute_holds_lt", "<REMOTEID A=\"<\">abc</REMOTEID>", {"abc"}},
      {"vertical_tab_is_no_space", "<REMOTEID\v>abc</REMOTEID>", {}},
      {"longer_name", "<REMOTEIDX>abc</REMOTEIDX><REMOTEID.LIST>a</REMOTEID.LIST>", {}},
      {"self_closing", "<REMOTEID/>", {}},
      {"blank_after_lt", "< REMOTEID>abc</REMOTEID>", {}},
      {"closing_tag_with_blank", "<REMOTEID>abc</REMOTEID >", {}},
      {"markup_in_value", "<REMOTEID>a<b/>c</REMOTEID>", {}},
      {"value_spans_lines", "<REMOTEID>\n a \n</REMOTEID>", {"\n a \n"}},
      {"value_keeps_gt_and_quotes", "<REMOTEID>a>\"b</REMOTEID>", {"a>\"b"}},
      {"empty_value", "<REMOTEID></REMOTEID>", {""}},
      {"two_elements", "<REMOTEID>a</REMOTEID>\n<X/><REMOTEID>b</REMOTEID>", {"a", "b"}},
      {"unclosed_later", "<REMOTEID>a</REMOTEID><REMOTEID>b", {"a"}},
      {"unclosed_start_tag", "<REMOTEID a=\"1\"", {}},
      {"text_ends_in_name", "<REMOTEID", {}},
      // The first candidate's attribute part runs over the second start tag.
      {"candidate_swallows_next", "<REMOTEID <REMOTEID>x</REMOTEID>", {"x"}},
      {"failed_then_match", "<REMOTEID>a<c></REMOTEID><REMOTEID>b</REMOTEID>", {"b"}},
      {"attribute_form_not_found", "<V REMOTEID=\"a\"/>", {}},
      {"invalid_utf8_in_value",
       "<REMOTEID>\xfe"
       "a</REMOTEID>",
       {"\xfe"
        "a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Values(RemoteIDElemRe(), c.text), c.want) << c.name;
}

// The scanners against a general regular-expression engine on many random
// texts built from the pieces that matter. The engine's patterns spell \s out,
// since its own \s also takes the vertical tab.
TEST(RemoteIDPatternsTest, AgreeWithRegexEngine) {
  const boost::regex attr("\\bREMOTEID[ \\t\\n\\f\\r]*=[ \\t\\n\\f\\r]*\"([^\"]*)\"",
                          boost::regex::perl | boost::regex::icase);
  const boost::regex elem("<REMOTEID(?:[ \\t\\n\\f\\r][^>]*)?>([^<]*)</REMOTEID>",
                          boost::regex::perl | boost::regex::icase);
  // Whole tags stand beside single characters, so a complete match is a few picks away: REMOTEID="
  // then a then " gives the value a. The vertical tab, x, _ and 1 probe the blanks and the word
  // boundary.
  const std::vector<std::string> pieces = {
      "REMOTEID", "remoteid", "RemoteId",  "<",           ">",          "</",          "/",   "=",
      "\"",       " ",        "\t",        "\n",          "\v",         "x",           "_",   "1",
      ".",        "a",        "<REMOTEID", "</REMOTEID>", "<REMOTEID>", "REMOTEID=\"", "\xff"};
  // The fixed seed makes a failure repeatable. The C++ standard fixes the generator's numbers but
  // not how a distribution maps them, so another standard library may build other texts from the
  // same seed.
  std::mt19937 rng(20240115);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 24);
  auto engine = [](const boost::regex& re, const std::string& text) {
    Strings out;
    // The iterator goes on behind the previous match, the same no-overlap rule the scanners keep.
    // Group 1 is the value in both patterns; a group added in front of it would shift that number.
    for (boost::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
      out.push_back((*it)[1].str());
    }
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    ASSERT_EQ(Values(RemoteIDAttrRe(), text), engine(attr, text)) << "attribute form on: " << text;
    ASSERT_EQ(Values(RemoteIDElemRe(), text), engine(elem, text)) << "element form on: " << text;
  }
}

// Texts built to make a backtracking search go quadratic: many start tags
// whose attribute part runs far, many names without a value. A scanner that
// rescans per candidate would not finish; these check the results.
TEST(RemoteIDPatternsTest, LongAdversarialTexts) {
  std::string tags;
  for (int i = 0; i < 200000; ++i) tags += "<REMOTEID ";
  // An attribute part may hold anything but a closing bracket, so the first tag's part runs over
  // the other 199,999 tags to the first such bracket. That makes one element, not one per tag;
  // without the bracket, as in the next check, there is none.
  EXPECT_EQ(Values(RemoteIDElemRe(), tags + ">v</REMOTEID>"), Strings{"v"});
  EXPECT_TRUE(Values(RemoteIDElemRe(), tags).empty());
  std::string names;
  for (int i = 0; i < 200000; ++i) names += " REMOTEID =";
  // Just the last name is followed by a quote. After the equals sign of the others come a blank
  // and the next name, and they fail there.
  EXPECT_EQ(Values(RemoteIDAttrRe(), names + "\"v\""), Strings{"v"});
  std::string open;
  for (int i = 0; i < 200000; ++i) open += "<REMOTEID>";
  EXPECT_TRUE(Values(RemoteIDElemRe(), open + std::string(100000, 'x')).empty());
}

// Attribute values come first, then element values, wherever they stand in the body. A value is
// trimmed, skipped if blank and dropped if already listed, compared with its case. Attributes b, a
// and a padded b, followed by elements a and c, give b, a, c.
TEST(CollectRemoteIDsTest, Lists) {
  struct Case {
    std::string name, body;
    Strings want;
  } cases[] = {
      {"empty", "", {}},
      {"none", "<ENVELOPE><VOUCHER/></ENVELOPE>", {}},
      {"same_value_both_forms",
       "<VOUCHER REMOTEID=\"abc\"><REMOTEID>abc</REMOTEID></VOUCHER>",
       {"abc"}},
      {"attributes_before_elements",
       "<REMOTEID>xyz</REMOTEID><VOUCHER REMOTEID=\"abc\"></VOUCHER>",
       {"abc", "xyz"}},
      {"trimmed", "<V REMOTEID=\"  abc \t\"/><REMOTEID>\n xyz \n</REMOTEID>", {"abc", "xyz"}},
      {"unicode_space_trimmed", "<V REMOTEID=\"\u00a0abc\u3000\"/>", {"abc"}},
      {"blank_and_empty_skipped",
       "<V REMOTEID=\"\"/><V REMOTEID=\"   \"/><REMOTEID> </REMOTEID>",
       {}},
      {"repeats_dropped_in_first_order",
       "<V REMOTEID=\"b\"/><V REMOTEID=\"a\"/><V REMOTEID=\" b \"/><REMOTEID>a</REMOTEID>"
       "<REMOTEID>c</REMOTEID>",
       {"b", "a", "c"}},
      {"case_kept", "<V REMOTEID=\"a\"/><V REMOTEID=\"A\"/>", {"a", "A"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CollectRemoteIDs(c.body), c.want) << c.name;
}

TEST(RemoteIDsFromVouchersTest, Lists) {
  // Parsed vouchers follow the same rules: the blank and the empty ID are skipped, the second a is
  // dropped and b loses its blanks.
  std::vector<TallyVoucher> vs(5);
  vs[0].RemoteID = "a";
  vs[1].RemoteID = " ";
  vs[2].RemoteID = "a";
  vs[3].RemoteID = " b\n";
  vs[4].RemoteID = "";
  EXPECT_EQ(RemoteIDsFromVouchers(vs), (Strings{"a", "b"}));
  EXPECT_EQ(RemoteIDsFromVouchers({}), Strings{});
}

// Runs fn and returns what it wrote to standard output.
class TraceTest : public testing::Test {
 protected:
  // fn's result is not passed on, so a test that needs a value from inside stores it in a variable
  // of its own. Calls cannot be nested, as gtest allows one capture of standard output at a time.
  template <typename Fn>
  std::string Capture(Fn fn) {
    testing::internal::CaptureStdout();
    fn();
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(TraceTest, ListLines) {
  struct Case {
    std::string name, step;
    std::optional<IDList> ids;
    std::string outcome, want;
  } cases[] = {
      {"absent_list", "4.day_register", std::nullopt, "skipped \u2014 no filter hit to resolve",
       "[debug] 4.day_register remote_ids=null outcome=skipped \u2014 no filter hit to resolve\n"},
      {"empty_list", "3.filter_hits", IDList{}, "x",
       "[debug] 3.filter_hits remote_ids=[] outcome=x\n"},
      {"two_ids", "s", IDList{"a", "b"}, "x", "[debug] s remote_ids=[\"a\",\"b\"] outcome=x\n"},
      {"json_escapes", "s", IDList{"<a>&\"\\\b\f\n\r\t\x01\u2028\u2029\xff"}, "x",
       "[debug] s remote_ids=[\"\\u003ca\\u003e\\u0026\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u2028"
       "\\u2029\\ufffd\"] outcome=x\n"},
      {"non_ascii_kept", "s", IDList{"\u00e9\u4e2d"}, "x",
       "[debug] s remote_ids=[\"\u00e9\u4e2d\"] outcome=x\n"},
      {"empty_outcome_ok", "s", IDList{}, "", "[debug] s remote_ids=[] outcome=ok\n"},
      {"blank_outcome_ok", "s", IDList{}, " \t\n\u00a0", "[debug] s remote_ids=[] outcome=ok\n"},
      {"outcome_trimmed", "s", IDList{}, "  push failed: x \n",
       "[debug] s remote_ids=[] outcome=push failed: x\n"},
      {"step_untrimmed", " s ", IDList{}, "x", "[debug]  s  remote_ids=[] outcome=x\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capture([&] { PrintRemoteIDList(c.step, c.ids, c.outcome); }), c.want) << c.name;
  }
}

TEST_F(TraceTest, ReplyLines) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"empty_reply", "", "[debug] 5.push_result remote_ids=[] outcome=o\n"},
      {"no_remoteid", "<ENVELOPE/>", "[debug] 5.push_result remote_ids=[] outcome=o\n"},
      {"both_forms", "<REMOTEID>xyz</REMOTEID><V REMOTEID=\"abc\"/>",
       "[debug] 5.push_result remote_ids=[\"abc\",\"xyz\"] outcome=o\n"},
      // Cleaning drops the control character inside the value.
      {"cleaned_text_first", "<V REMOTEID=\"a\x01z\"/>",
       "[debug] 5.push_result remote_ids=[\"az\"] outcome=o\n"},
      // The cleaned text joins X to the name (no word boundary left), so only
      // the raw bytes show the value; its invalid byte prints as \ufffd.
      {"raw_bytes_when_cleaned_finds_none", "X\x01REMOTEID=\"q\xff\"",
       "[debug] 5.push_result remote_ids=[\"q\\ufffd\"] outcome=o\n"},
      {"many_and_repeated",
       "<A REMOTEID = \"r1\"/><REMOTEID>r2</REMOTEID><B remoteid=\" r1 \"/>"
       "<REMOTEID x=\"1\">r3</REMOTEID><C XREMOTEID=\"no\"/><REMOTEID>r2</REMOTEID>",
       "[debug] 5.push_result remote_ids=[\"r1\",\"r2\",\"r3\"] outcome=o\n"},
      {"value_with_markup_chars", "<V REMOTEID=\"a&amp;<b>\"/>",
       "[debug] 5.push_result remote_ids=[\"a\\u0026amp;\\u003cb\\u003e\"] outcome=o\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Capture([&] { PrintRemoteIDs("5.push_result", c.body, "o"); }), c.want) << c.name;
    // The same reply streamed past the trace in pieces of any size: the same
    // line, however the matches are cut.
    for (size_t piece = 1; piece <= c.body.size() + 1; ++piece) {
      // Size 1 cuts a match at every position; the largest size, one more than the body's length,
      // hands it over in a single piece. An empty body yields no piece, so there Print meets a
      // stream that was given nothing.
      const std::string streamed = Capture([&] {
        RemoteIDStream trace;
        for (size_t at = 0; at < c.body.size(); at += piece) {
          trace.Piece(std::string_view(c.body).substr(at, piece));
        }
        trace.Print("5.push_result", false, "o");
      });
      EXPECT_EQ(streamed, c.want) << c.name << " in pieces of " << piece;
    }
  }
  // A failed call has no body: no IDs, whatever came before the failure.
  EXPECT_EQ(Capture([] {
              RemoteIDStream trace;
              trace.Piece("<V REMOTEID=\"a\"/>");
              trace.Print("5.push_result", true, "o");
            }),
            "[debug] 5.push_result remote_ids=[] outcome=o\n");
}

// Hostile replies streamed past the trace with the open-item cap turned down:
// a match left undecided holds no more than the cap, and is given up past it;
// one within the cap reads as the whole reply does.
TEST_F(TraceTest, HostileRepliesKeepLittle) {
  ReplyLimits caps;
  caps.openItemBytes = size_t{64} << 10;
  constexpr size_t kBulk = size_t{3} << 20;
  // What the trace may hold beyond the reply's own bytes: a few times the
  // cap and a piece, never the bulk.
  constexpr size_t kAllowed = size_t{1} << 20;
  // Appends whole units, so the result can run past atLeast by part of a unit. The unit must not
  // be empty, or the loop would not end.
  const auto repeat = [](std::string_view unit, size_t atLeast) {
    std::string out;
    while (out.size() < atLeast) out.append(unit);
    return out;
  };
  // 65,536 less 100 is 65,436 bytes. The markup adds 16 bytes in the attribute case and 22,
  // control character included, in the element case. Both replies thus stay within the cap and are
  // also compared with PrintRemoteIDs below.
  const std::string within = repeat("w", caps.openItemBytes - 100);
  const auto want = [&](std::string_view ids) {
    return "[debug] 5.push_result remote_ids=" + std::string(ids) + " outcome=o\n";
  };
  struct Case {
    const char* name;
    std::string reply;
    std::string want;  // the trace line
  } cases[] = {
      {"element value without a '<'", "<REMOTEID>" + repeat("x", kBulk), want("[]")},
      {"element value past the cap, then a short one",
       "<REMOTEID>" + repeat("x", kBulk) + "</REMOTEID><REMOTEID>ok</REMOTEID>", want("[\"ok\"]")},
      {"element start tag without a '>'",
       "<REMOTEID a=\"" + repeat("y", kBulk) + "\"><REMOTEID>ok</REMOTEID>", want("[\"ok\"]")},
      {"attribute value without its closing quote", "<V REMOTEID=\"" + repeat("z", kBulk),
       want("[]")},
      {"attribute value past the cap, then a short one",
       "<V REMOTEID=\"" + repeat("z", kBulk) + "\"/><W REMOTEID=\"ok\"/>", want("[\"ok\"]")},
      // Characters XML does not allow: the raw bytes are scanned too.
      {"control characters and no ID", repeat("\x01<REMOTEID>\x02", kBulk), want("[]")},
      {"a value just within the cap", "<V REMOTEID=\"" + within + "\"/>",
       want("[\"" + within + "\"]")},
      {"a value just within the cap, cleaned", "<REMOTEID>\x01" + within + "</REMOTEID>",
       want("[\"" + within + "\"]")},
  };
  for (const auto& c : cases) {
    for (const size_t piece : {size_t{64} << 10, size_t{1000}}) {
      if (!kHeapCounted && piece != 1000) continue;
      size_t base = 0;
      size_t peak = 0;
      const std::string got = Capture([&] {
        RemoteIDStream trace(caps.openItemBytes);
        // Read once the stream is built, so the difference is what the pieces add; the reply was
        // allocated earlier and is not in it. The peak starts at the base and can only grow, so
        // the unsigned subtraction below cannot wrap.
        base = HeapInUse();
        peak = base;
        for (size_t at = 0; at < c.reply.size(); at += piece) {
          trace.Piece(std::string_view(c.reply).substr(at, piece));
          peak = std::max(peak, HeapInUse());
        }
        trace.Print("5.push_result", false, "o");
      });
      if (kHeapCounted) {
        EXPECT_LE(peak - base, kAllowed) << c.name << " in pieces of " << piece;
      }
      // EXPECT_EQ would print both strings on a failure, and these lines can hold more than 65,000
      // characters. The message shows the first 200 instead.
      EXPECT_TRUE(got == c.want) << c.name << " in pieces of " << piece << ": "
                                 << got.substr(0, 200);
      // Within the cap, the streamed line is the whole reply's.
      if (c.reply.size() <= caps.openItemBytes) {
        EXPECT_TRUE(Capture([&] { PrintRemoteIDs("5.push_result", c.reply, "o"); }) == c.want)
            << c.name;
      }
    }
  }
}

// A step writes its line, and collects the reply's REMOTEIDs, only while
// the run's trace is on; the call and the reply's reading are the same
// either way.
TEST_F(TraceTest, StepWritesOnlyWhileTheTraceIsOn) {
  int calls = 0;
  // Plays a reply in two pieces, the error in the first and the REMOTEID in the second, and
  // returns no call error. The step has to read the one and collect the other from the same
  // stream.
  const TallyStreamCaller tally = [&calls](std::string_view,
                                           ReplySink& sink) -> std::optional<std::string> {
    ++calls;
    sink.Head("text/xml");
    sink.Piece("<ENVELOPE><BODY><DATA><LINEERROR>le</LINEERROR>");
    sink.Piece("<V REMOTEID=\"a\"/></DATA></BODY></ENVELOPE>");
    return std::nullopt;
  };
  for (const bool on : {false, true}) {
    PipelineOptions options;
    options.Trace = on;
    const StepContext context{tally, options};
    std::string verdict;
    const std::string out = Capture([&] {
      // The first function reads the reply, and its result, le, is what RunStep returns. The
      // second turns that result into the outcome, got le, which appears in the trace alone.
      const std::string got = RunStep(
          context, "5.push_result", "<x/>", nullptr,
          [](ReplyReader& reply) { return TallyResponseError(reply); },
          [](const std::string& err, const std::optional<std::string>&) { return "got " + err; });
      verdict = got;
    });
    EXPECT_EQ(verdict, "le") << "trace " << on;
    EXPECT_EQ(out, on ? "[debug] 5.push_result remote_ids=[\"a\"] outcome=got le\n" : "")
        << "trace " << on;
  }
  EXPECT_EQ(calls, 2);
}

// Lines written from many threads at once come out whole.
TEST_F(TraceTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8, kLines = 50;
  const std::string out = Capture([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Thread 0 writes 200 times the letter a, thread 1 the letter b and so on up to h, so a
        // line mixed from two threads shows a foreign letter or a wrong length.
        const std::string id(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) PrintRemoteIDList("s", IDList{id}, "x");
      });
    }
    for (auto& th : threads) th.join();
  });
  std::istringstream lines(out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    ASSERT_EQ(line.size(), std::string("[debug] s remote_ids=[\"\"] outcome=x").size() + 200)
        << line;
    // The text up to and including the ID's opening quote is 23 characters long, so index 23 is
    // the ID's first letter. The length has to be asserted first, as a short line would be indexed
    // past its end.
    const char c = line[23];
    EXPECT_EQ(line, "[debug] s remote_ids=[\"" + std::string(200, c) + "\"] outcome=x");
  }
  // Eight threads with 50 lines each make 400. The checks in the loop look at lines that arrived;
  // this one notices a lost line.
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace
}  // namespace lr
