// The service's log: how a line is written, the rotating files, and the
// background writer's counting of lines it could not write.
#include "main/service_log.h"
#include "main/rotating_log_file.h"
#include "main/service_log_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace lr {
namespace {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  // The name comes from the running test's suite and test names, so tests don't share a folder.
  // current_test_info() is null outside a running test, so build a TempFolder only within a test
  // body. Declare it before whatever writes below it: locals are destroyed in reverse order, so
  // files are closed before the folder goes.
  TempFolder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            ("lr-request-log-" + std::string(info->test_suite_name()) + "-" + info->name());
    // An earlier run that ended without its destructor may have left files here; old log files
    // would upset the checks on counts and names.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the whole test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Reads in binary so that the "\r\n" line ends and the byte order mark arrive unchanged. A file
// that can't be opened gives "", which the helpers below turn into an empty list, so callers may
// ask for files that don't exist yet.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The event lines of a file (after its header), without time stamps.
std::vector<std::string> Events(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) {
    // getline takes off only the "\n"; the "\r" before it must go too, or no line would equal its
    // expected text.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The header's first line starts with a byte order mark before its "#", so both forms are
    // tested.
    if (line.rfind("\xEF\xBB\xBF#", 0) == 0 || line.rfind("#", 0) == 0) continue;
    // The stamp holds no blank, so all up to the first one is cut: "time=... event=dropped
    // lines=3" becomes "event=dropped lines=3". A line without a blank is kept whole, so that it
    // shows up in a failed comparison.
    const size_t blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

// The limit counts bytes of the input, and a character that straddles it is kept whole: with a
// limit of 3, "ab" and two two-byte characters keep "ab" and the first character, 4 bytes, before
// the "...". A value that just fills the limit gets no "...", so the dots always mean that
// something was left out.
TEST(ServiceLogFormatTest, ValuesAreQuotedWithJsonEscapes) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, as the NUL row needs: made from a plain char pointer,
    // the value would end at its first zero byte.
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"plain", "INV/0042", 1024, R"("INV/0042")"},
      {"empty", "", 1024, R"("")"},
      {"quote and backslash", R"(say "hi" \o/)", 1024, R"("say \"hi\" \\o/")"},
      {"tab, newline, CR", "a\tb\nc\rd", 1024, R"("a\tb\nc\rd")"},
      {"other controls",
       std::string("a\x01"
                   "b\x1f"
                   "c\x7f",
                   6),
       1024, R"("a\u0001b\u001fc\u007f")"},
      {"NUL", std::string("a\0b", 3), 1024, R"("a\u0000b")"},
      {"C1 control NEL", "a\u0085b", 1024, R"("a\u0085b")"},
      {"line and paragraph separators", "a\u2028b\u2029c", 1024, R"("a\u2028b\u2029c")"},
      {"markup kept as it is", "A & B <Ltd>", 1024, R"("A & B <Ltd>")"},
      {"non-ASCII kept as UTF-8", "M\u00fcller \u65e5\u672c \U0001F600", 1024,
       "\"M\u00fcller \u65e5\u672c \U0001F600\""},
      {"invalid bytes become U+FFFD",
       "a\xff"
       "b\xc3",
       1024, "\"a\uFFFDb\uFFFD\""},
      {"cut after the limit", "abcdefgh", 4, R"("abcd...")"},
      {"cut never splits a character", "ab\u00e9\u00e9", 3, "\"ab\u00e9...\""},
      {"at the limit, no cut", "abcd", 4, R"("abcd")"},
  };
  for (const auto& c : cases) {
    std::string out;
    // AppendLogValue adds to the end of its target, hence a fresh string for each row.
    AppendLogValue(out, c.in, c.max);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The local time and the instant are both passed in, so the result doesn't hang on the time zone
// of the machine running the test. The offset is the gap between the two: 03:43:20 on the 15th
// against 22:13:20 UTC on the 14th is +05:30, and 18:43:20 on the 14th is -03:30. The rows off the
// full hour catch an offset rounded to hours, and 7 ms must show as .007.
TEST(ServiceLogFormatTest, TimeCarriesTheLocalOffset) {
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  const std::time_t t = 1700000000;
  // std::tm counts years from 1900 and months from 0, so November 2023 is stored as 123 and 10.
  // The fields not set here stay zero.
  auto tm_of = [](int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
  };
  struct Case {
    const char* name;
    std::tm local;
    int millis;
    std::string want;
  } cases[] = {
      {"UTC", tm_of(2023, 11, 14, 22, 13, 20), 7, "2023-11-14T22:13:20.007+00:00"},
      {"India, next day", tm_of(2023, 11, 15, 3, 43, 20), 123, "2023-11-15T03:43:20.123+05:30"},
      {"Nepal", tm_of(2023, 11, 15, 3, 58, 20), 0, "2023-11-15T03:58:20.000+05:45"},
      {"Pacific", tm_of(2023, 11, 14, 14, 13, 20), 999, "2023-11-14T14:13:20.999-08:00"},
      {"Newfoundland", tm_of(2023, 11, 14, 18, 43, 20), 5, "2023-11-14T18:43:20.005-03:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogTime(c.local, t, c.millis), c.want) << c.name;
  }
}

// A record from the client at address and port, with the router's note.
RequestRecord Record(std::string address, unsigned short port, RequestNote note = {}) {
  // Fields not set here keep the defaults of RequestRecord, which the expected lines rely on: they
  // print as http=-, reply=sent and ms=0, with no waited_ms.
  RequestRecord r;
  r.PeerAddress = std::move(address);
  r.PeerPort = port;
  r.Note = std::move(note);
  return r;
}

TEST(ServiceLogFormatTest, RequestLines) {
  // The initialisers go by position: kind, uuid, voucher number, voucher type, company. The number
  // holds quotes so that the line shows them escaped.
  RequestNote syncNote{RequestNote::Kind::kVoucherSync, "u-1", "INV/\"7\"", "Sales", "Acme & Co"};
  syncNote.status = 1;
  syncNote.error = "";
  syncNote.tallyCalls = 4;
  RequestRecord sync = Record("192.168.1.20", 51234, syncNote);
  sync.httpStatus = 200;
  sync.durationMs = 183;

  // The status is left unset here, which prints as "-"; that is distinct from a status of 0, which
  // the lost reply below prints as 0.
  RequestNote refusedNote;
  refusedNote.kind = RequestNote::Kind::kRefusedRoute;
  refusedNote.error = "404 page not found";
  RequestRecord refused = Record("::1", 80, refusedNote);
  refused.httpStatus = 404;

  RequestRecord plain = Record("10.0.0.8", 4000);
  // With a server answer set, the kind and the error text come from the record's own ServerAnswer
  // and ServerText; the note is left empty.
  plain.ServerAnswer = RequestRecord::Answer::kRefusedPlain;
  plain.httpStatus = 403;
  plain.ServerText = "403 HTTPS Required";

  RequestNote lostNote = syncNote;
  lostNote.status = 0;
  lostNote.error = "push/import failed: line 1\nbad";
  RequestRecord lost = sync;
  lost.Note = lostNote;
  // A lost reply still shows the http status its work arrived at; only reply= tells that the
  // client did not get it.
  lost.delivery = RequestRecord::Delivery::kLost;
  lost.durationMs = 10250;

  RequestRecord waited = sync;
  // waited_ms is printed at the end of the line only when there was a wait; the same sync without
  // one ends at ms=.
  waited.waitedMs = 1200;
  waited.durationMs = 1450;

  RequestNote droppedNote = syncNote;
  // The copy brought along status 1, which must be cleared for the line to show "status=-".
  droppedNote.status.reset();
  droppedNote.tallyCalls = 0;
  RequestRecord dropped = Record("192.168.1.20", 51234, droppedNote);
  // The server's answer replaces the note's kind in the line, while the uuid, number, type and
  // company still come from the note, so the log tells which voucher was dropped.
  dropped.ServerAnswer = RequestRecord::Answer::kDroppedWaiting;
  dropped.httpStatus = 0;
  dropped.delivery = RequestRecord::Delivery::kFailed;
  dropped.waitedMs = 5000;
  dropped.durationMs = 5010;

  RequestRecord broken = Record("10.0.0.1", 9, {RequestNote::Kind::kMastersImport});
  broken.delivery = RequestRecord::Delivery::kFailed;

  struct Case {
    const char* name;
    // A reference, not a copy: the records above are locals of the test and outlive the table.
    const RequestRecord& record;
    std::string want;
  } cases[] = {
      {"voucher sync", sync,
       R"(event=request client="192.168.1.20:51234" kind=voucher_sync uuid="u-1" )"
       R"(voucher_number="INV/\"7\"" voucher_type="Sales" company="Acme & Co" http=200 )"
       R"(status=1 error="" reply=sent tally_calls=4 ms=183)"},
      {"plain-text refusal", refused,
       R"(event=request client="[::1]:80" kind=refused_route uuid="" voucher_number="" )"
       R"(voucher_type="" company="" http=404 status=- error="404 page not found" )"
       R"(reply=sent tally_calls=0 ms=0)"},
      {"plain HTTP turned away by TLS_ONLY", plain,
       R"(event=request client="10.0.0.8:4000" kind=refused_plain uuid="" voucher_number="" )"
       R"(voucher_type="" company="" http=403 status=- error="403 HTTPS Required" )"
       R"(reply=sent tally_calls=0 ms=0)"},
      {"reply lost to the write limit", lost,
       R"(event=request client="192.168.1.20:51234" kind=voucher_sync uuid="u-1" )"
       R"(voucher_number="INV/\"7\"" voucher_type="Sales" company="Acme & Co" http=200 )"
       R"(status=0 error="push/import failed: line 1\nbad" reply=lost tally_calls=4 ms=10250)"},
      {"a sync that waited for another of its voucher", waited,
       R"(event=request client="192.168.1.20:51234" kind=voucher_sync uuid="u-1" )"
       R"(voucher_number="INV/\"7\"" voucher_type="Sales" company="Acme & Co" http=200 )"
       R"(status=1 error="" reply=sent tally_calls=4 ms=1450 waited_ms=1200)"},
      {"a waiting sync dropped at its turn", dropped,
       R"(event=request client="192.168.1.20:51234" kind=dropped_waiting uuid="u-1" )"
       R"(voucher_number="INV/\"7\"" voucher_type="Sales" company="Acme & Co" http=- )"
       R"(status=- error="" reply=failed tally_calls=0 ms=5010 waited_ms=5000)"},
      {"no reply at all", broken,
       R"(event=request client="10.0.0.1:9" kind=masters_import uuid="" voucher_number="" )"
       R"(voucher_type="" company="" http=- status=- error="" reply=failed tally_calls=0 ms=0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRequestFields(c.record), c.want) << c.name;
  }
}

// What the server answered or dropped itself shows as its own kind, with the
// text of its own reply as the error; a handler's fault shows no verdict,
// whatever the router's note held.
TEST(ServiceLogFormatTest, TheServersOwnAnswersAndFaults) {
  using Answer = RequestRecord::Answer;
  // A note with every part filled, to show which parts survive. After a fault the status and error
  // are blanked, but the identity and the 2 calls stay, as those calls were made; a dropped
  // request keeps the status and error as well.
  RequestNote gated{RequestNote::Kind::kVoucherSync, "u-1", "V-1", "Sales", "Acme"};
  gated.status = 0;
  gated.error = "half made";
  gated.tallyCalls = 2;
  struct Case {
    const char* name;
    Answer answer;
    std::string serverText;
    bool faulted;
    // An empty note has no kind of its own: with no server answer either, the line says
    // kind=malformed.
    AppNote note;
    std::string want;
  } cases[] = {
      {"header too large",
       Answer::kMalformed,
       "431 Request Header Fields Too Large",
       false,
       {},
       R"(kind=malformed uuid="" voucher_number="" voucher_type="" company="" http=431 )"
       R"(status=- error="431 Request Header Fields Too Large" reply=sent tally_calls=0)"},
      {"OPTIONS *",
       Answer::kOptionsAny,
       "",
       false,
       {},
       R"(kind=options uuid="" voucher_number="" voucher_type="" company="" http=431 )"
       R"(status=- error="" reply=sent tally_calls=0)"},
      {"router threw: nothing noted",
       Answer::kNone,
       "",
       true,
       {},
       R"(kind=malformed uuid="" voucher_number="" voucher_type="" company="" http=431 )"
       R"(status=- error="" reply=sent tally_calls=0)"},
      {"work threw after noting", Answer::kNone, "", true, gated,
       R"(kind=voucher_sync uuid="u-1" voucher_number="V-1" voucher_type="Sales" company="Acme" )"
       R"(http=431 status=- error="" reply=sent tally_calls=2)"},
      {"dropped keeps the note's verdict", Answer::kDroppedWaiting, "", false, gated,
       R"(kind=dropped_waiting uuid="u-1" voucher_number="V-1" voucher_type="Sales" )"
       R"(company="Acme" http=431 status=0 error="half made" reply=sent tally_calls=2)"},
  };
  for (const auto& c : cases) {
    RequestRecord r = Record("10.0.0.1", 9);
    r.Note = c.note;
    r.ServerAnswer = c.answer;
    r.ServerText = c.serverText;
    r.Faulted = c.faulted;
    // The same status for all rows, so http=431 in the expected text says nothing about the row's
    // own case.
    r.httpStatus = 431;
    const std::string line = FormatRequestFields(r);
    const std::string prefix = R"(event=request client="10.0.0.1:9" )";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix) << c.name;
    // The prefix and the closing " ms=0" are common to all rows, so the table holds just the part
    // between them. As the whole rest is compared, a stray waited_ms would fail here.
    EXPECT_EQ(line.substr(prefix.size()), c.want + " ms=0") << c.name;
  }
}

// An IPv6 address needs its brackets to set its own colons apart from the port's. An IPv4 address
// mapped into IPv6 is shown as plain IPv4, so one client looks the same through either listener,
// and an empty address leaves out the port too.
TEST(ServiceLogFormatTest, ClientAddresses) {
  struct Case {
    const char* name;
    std::string address;
    unsigned short port;
    std::string want;
  } cases[] = {
      {"IPv4", "192.168.1.20", 51234, R"(client="192.168.1.20:51234")"},
      {"IPv4 seen by the dual-stack listener", "::ffff:127.0.0.1", 5000,
       R"(client="127.0.0.1:5000")"},
      {"IPv6 loopback", "::1", 80, R"(client="[::1]:80")"},
      {"IPv6", "fe80::1:2", 443, R"(client="[fe80::1:2]:443")"},
      {"unknown", "", 0, R"(client="")"},
  };
  for (const auto& c : cases) {
    const RequestRecord r = Record(c.address, c.port);
    const std::string line = FormatRequestFields(r);
    // "event=request " is 14 characters long, so the client field starts at 14 and runs up to the
    // next blank.
    EXPECT_EQ(line.substr(14, line.find(' ', 14) - 14), c.want) << c.name << ": " << line;
  }
}

TEST(ServiceLogFormatTest, LogAndDroppedLines) {
  EXPECT_EQ(FormatLogFields(LogSeverity::kInfo, "Starting server on :14999"),
            R"(event=log level=info message="Starting server on :14999")");
  EXPECT_EQ(FormatLogFields(LogSeverity::kWarning, "HTTP server shutdown: x"),
            R"(event=log level=warning message="HTTP server shutdown: x")");
  EXPECT_EQ(FormatLogFields(LogSeverity::kError, "a\nb"),
            R"(event=log level=error message="a\nb")");
  EXPECT_EQ(FormatDroppedFields(17), "event=dropped lines=17");
}

std::string NumberedLine(int i) {
  std::string n = std::to_string(i);
  return "line " + std::string(3 - n.size(), '0') + n + "\r\n";  // 10 bytes
}

// 100 lines of 10 bytes are 1000 bytes, while three files of 200 bytes hold at most 600, headers
// included: the set has to rotate several times and let its oldest lines go.
TEST(RotatingLogFileTest, RotatesBySizeAndKeepsABoundedSet) {
  TempFolder tmp;
  const std::string folder = tmp.Sub("logs");
  // The length of the header's opening text only; it serves as a lower bound, to show that a file
  // holds more than that.
  const uint64_t header = std::string_view("\xEF\xBB\xBF# LedgerRelay request log").size();
  ServiceLogLimits limits;
  limits.fileBytes = 200;  // the header and a dozen lines
  limits.files = 3;
  RotatingLogFile file(folder, limits);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(file.Write(NumberedLine(i))) << i;

  // Compares normalised paths, since the folder's own separators and the "/" written here may
  // differ by platform.
  auto same = [](const std::string& a, const std::string& b) {
    return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
  };
  EXPECT_TRUE(same(file.PathOf(0), tmp.Sub("logs/requests.log"))) << file.PathOf(0);
  EXPECT_TRUE(same(file.PathOf(2), tmp.Sub("logs/requests.2.log"))) << file.PathOf(2);
  // limits.files counts requests.log itself, so with 3 the highest number is requests.2.log.
  EXPECT_FALSE(fs::exists(tmp.Sub("logs/requests.3.log")));
  // Runs backwards through all three files without being reset, so a line missing or doubled at a
  // file's edge shifts each later comparison and fails.
  int next = 99;
  for (int index = 0; index < 3; ++index) {
    const std::string text = ReadAll(file.PathOf(index));
    EXPECT_LE(text.size(), limits.fileBytes) << index;
    EXPECT_GT(text.size(), header) << index;
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF# LedgerRelay request log", 0), 0u) << index;
    // Newest in requests.log; each file holds the lines just before the
    // next newer one's, none lost between them.
    const std::vector<std::string> lines = [&] {
      std::vector<std::string> v;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);) {
        // getline left the "\r" in place; with the "\n" put back the line equals NumberedLine's
        // result.
        if (l.rfind("line ", 0) == 0) v.push_back(l + "\n");
      }
      return v;
    }();
    // Without this an empty file would pass, as the loop below would have nothing to compare.
    ASSERT_FALSE(lines.empty()) << index;
    for (auto it = lines.rbegin(); it != lines.rend(); ++it, --next) {
      EXPECT_EQ(*it, NumberedLine(next)) << index;
    }
  }
}

TEST(RotatingLogFileTest, AnUnwritableFolderFailsAndRecovers) {
  TempFolder tmp;
  // A folder below a regular file can never be made (even by root).
  std::ofstream(tmp.Sub("blocker")) << "x";
  const std::string folder = tmp.Sub("blocker/logs");
  RotatingLogFile file(folder, {});
  // Both writes fail and return false, and neither throws. The same object must then succeed once
  // the blocker is gone, so a failure to open the folder may not be remembered as final.
  EXPECT_FALSE(file.Write("one\r\n"));
  EXPECT_FALSE(file.Write("two\r\n"));
  fs::remove(tmp.Sub("blocker"));
  EXPECT_TRUE(file.Write("three\r\n"));
  const std::string text = ReadAll(file.PathOf(0));
  EXPECT_NE(text.find("three\r\n"), std::string::npos);
  // A line whose write failed is not kept for later; counting it is up to the caller, as
  // ServiceLogWriter does below.
  EXPECT_EQ(text.find("two"), std::string::npos);
}

// The platform's folder with renames that fail on demand, as when another
// program holds a file open without delete sharing; counts the tries.
class HeldFolder final : public platform::LogFolder {
 public:
  // Owns the real folder but only borrows the set and the counter, which must outlive it. The test
  // can thus change what is held while the log file is in use.
  HeldFolder(std::unique_ptr<platform::LogFolder> real, const std::set<std::string>* held,
             int* renames)
      : real_(std::move(real)), held_(held), renames_(renames) {}
  std::unique_ptr<platform::AppendFile> OpenAppend(std::string_view name,
                                                   platform::LogFileFault* fault) override {
    // Only renames are affected by a hold: opening goes straight to the real folder, so lines can
    // still be appended to a held file.
    return real_->OpenAppend(name, fault);
  }
  platform::RenameOutcome Rename(std::string_view from, std::string_view to) override {
    // Counted before the check, so that refused tries count too; the test uses this to see that a
    // failed rotation is not repeated.
    ++*renames_;
    // A held file can neither be moved nor replaced.
    if (held_->count(std::string(from)) != 0 || held_->count(std::string(to)) != 0) {
      return platform::RenameOutcome::kFailed;
    }
    return real_->Rename(from, to);
  }
  bool Exists(std::string_view name) override { return real_->Exists(name); }
  bool Remove(std::string_view name) override { return real_->Remove(name); }
  std::string PathOf(std::string_view name) const override { return real_->PathOf(name); }

 private:
  std::unique_ptr<platform::LogFolder> real_;
  const std::set<std::string>* held_;
  int* renames_;
};

// Seams whose folder holds the named files and whose clock moves by hand.
struct HeldFiles {
  // Seams() hands out the address of this object and of its members, so a HeldFiles must neither
  // move nor end before the log file that uses it. The tests declare it first for that reason.
  std::set<std::string> held;
  int renames = 0;
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> reports;
  LogFileSeams Seams() {
    // Starts from the system's seams and replaces three of them, so the files on the disk are real
    // while the clock, the renames and the reports are under the test's control.
    LogFileSeams s = LogFileSeams::System();
    s.openFolder = [this](const std::string& path,
                          platform::LogFileFault* fault) -> std::unique_ptr<platform::LogFolder> {
      auto real = platform::OpenLogFolder(path, fault);
      // A folder that could not be opened stays a null result, with the fault pointer passed on to
      // the real call; wrapping it would hide the failure.
      if (!real) return nullptr;
      return std::make_unique<HeldFolder>(std::move(real), &held, &renames);
    };
    s.now = [this] { return now; };
    // Stores a copy of the text, since the view need not stay valid after the call.
    s.reportUntrusted = [this](std::string_view m) { reports.emplace_back(m); };
    return s;
  }
};

// The numbered lines of a file, in order.
std::vector<int> LineNumbers(const std::string& path) {
  std::vector<int> out;
  std::istringstream in(ReadAll(path));
  for (std::string l; std::getline(in, l);) {
    // The three digits follow the five characters of "line ". stoi reads in base ten, so "042" is
    // 42 in spite of its leading zero.
    if (l.rfind("line ", 0) == 0) out.push_back(std::stoi(l.substr(5, 3)));
  }
  return out;
}

// Every line of the set, oldest first: requests.N.log down to requests.1.log,
// then a file set aside (requests.0.log), then requests.log.
std::vector<int> AllLines(const std::string& folder, int files) {
  // With files = 4 the order is 3, 2, 1, 0 and then requests.log. Files that don't exist add
  // nothing, so the same call works with or without a file set aside.
  std::vector<int> all;
  for (int i = files - 1; i >= 0; --i) {
    const std::string name = i == 0 ? "requests.0.log" : "requests." + std::to_string(i) + ".log";
    for (int n : LineNumbers(folder + "/" + name)) all.push_back(n);
  }
  for (int n : LineNumbers(folder + "/requests.log")) all.push_back(n);
  return all;
}

// The end is left out: Range(3, 6) is 3, 4, 5, which suits a "next" counter that names the line
// not yet written.
std::vector<int> Range(int first, int end) {
  std::vector<int> v;
  for (int i = first; i < end; ++i) v.push_back(i);
  return v;
}

TEST(RotatingLogFileTest, AHeldFileCostsNeitherHistoryNorLines) {
  struct Case {
    const char* name;
    std::string held;  // the file another program holds
  } cases[] = {
      {"requests.log held", "requests.log"},
      {"an older file held", "requests.2.log"},
      {"the oldest held", "requests.3.log"},
  };
  for (const auto& c : cases) {
    TempFolder tmp;
    const std::string folder = tmp.Sub("logs");
    ServiceLogLimits limits;
    limits.fileBytes = 200;  // the header and a dozen lines
    limits.files = 4;
    HeldFiles h;
    RotatingLogFile file(folder, limits, h.Seams());
    int next = 0;
    // The whole set full: requests.log and three files of history.
    while (!fs::exists(file.PathOf(3))) ASSERT_TRUE(file.Write(NumberedLine(next++))) << c.name;
    const int first = AllLines(folder, 4).front();
    ASSERT_EQ(AllLines(folder, 4), Range(first, next)) << c.name;

    // Held for a good while: every line lands, nothing of the history goes,
    // and the rotation is tried once, then not again within the minute.
    h.held.insert(c.held);
    // 40 lines are 400 bytes, twice a file's limit, so a rotation is sure to fall due during the
    // hold. The clock stands still meanwhile.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(file.Write(NumberedLine(next++))) << c.name;
    EXPECT_EQ(AllLines(folder, 4), Range(first, next)) << c.name;
    const int tries = h.renames;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(file.Write(NumberedLine(next++))) << c.name;
    // Another 400 bytes with no time passed may not lead to a single further rename, or a held
    // file would cost a failed try with each line.
    EXPECT_EQ(h.renames, tries) << c.name;

    // Let go: after the minute the rotation resumes and catches up, and the
    // set is bounded again; only the oldest lines went.
    h.held.clear();
    // Moves the log's clock on by just the minute it waits before a new try; no real time passes.
    h.now += std::chrono::minutes(1);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(file.Write(NumberedLine(next++))) << c.name;
    EXPECT_FALSE(fs::exists(tmp.Sub("logs/requests.0.log"))) << c.name;
    EXPECT_LE(fs::file_size(file.PathOf(0)), limits.fileBytes) << c.name;
    const std::vector<int> all = AllLines(folder, 4);
    ASSERT_FALSE(all.empty()) << c.name;
    // The first number left depends on how much the rotation dropped, so it is read from the
    // files; from there to the newest line there may be no gap, no repeat and no change of order.
    EXPECT_EQ(all, Range(all.front(), next)) << c.name;
    // A file held by another program is an ordinary delay and must not be reported as an untrusted
    // folder.
    EXPECT_TRUE(h.reports.empty()) << c.name;
  }
}

TEST(RotatingLogFileTest, AFolderThatIsALinkEndsTheLogWithOneReport) {
  TempFolder tmp;
  // The link's target is a real, writable folder, so the writes below can fail only because logs
  // is a link.
  fs::create_directories(tmp.Sub("elsewhere"));
  std::error_code ec;
  fs::create_directory_symlink(tmp.Sub("elsewhere"), tmp.Sub("logs"), ec);
  // Making links can need a privilege the test's user lacks; the test is then skipped rather than
  // failed.
  if (ec) GTEST_SKIP() << "no links here: " << ec.message();
  HeldFiles h;
  RotatingLogFile file(tmp.Sub("logs"), {}, h.Seams());
  EXPECT_FALSE(file.Write("one\r\n"));
  EXPECT_FALSE(file.Write("two\r\n"));
  // Two failed writes but one report. ASSERT, as the lines below index into the list.
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_NE(h.reports[0].find("is a link or junction"), std::string::npos) << h.reports[0];
  EXPECT_NE(h.reports[0].find("logs"), std::string::npos) << h.reports[0];
  // Nothing may have been created through the link, not even an empty log file.
  EXPECT_TRUE(fs::is_empty(tmp.Sub("elsewhere")));
}

// A value is cut to what its line shows before it is kept for writing, and
// the line is the same as the whole value's: wherever the cut falls (in a
// character, after an invalid byte, just at or past the limit).
TEST(ServiceLogFormatTest, ValuesAreCutToTheirLoggedLength) {
  // Two bytes short of the 1024 limit, so the next character's length decides the case: one of two
  // bytes ends at the limit, one of three runs to byte 1025 and one of four to 1026.
  const std::string a1022(1022, 'a');
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a megabyte", std::string(1 << 20, 'x')},
      {"exactly the limit", std::string(1024, 'x')},
      {"one past the limit", std::string(1025, 'x')},
      {"a character across the limit", a1022 + "\u20ac" + std::string(100, 'b')},
      {"a character ending at the limit, then more", a1022 + "\u00e9" + "b"},
      {"a four-byte character across the limit", a1022 + "\U0001F600" + "tail"},
      {"a broken sequence across the limit", a1022 + "\xE2\x82" + std::string(50, 'c')},
      {"escapes before the limit", std::string(1000, '"') + std::string(5000, '\n')},
      {"short", "INV-1"},
  };
  for (const auto& c : cases) {
    RequestNote note{RequestNote::Kind::kVoucherSync, c.text, c.text, c.text, c.text};
    note.error = c.text;
    const RequestRecord whole = Record("10.0.0.1", 9, note);
    RequestRecord cut = whole;
    // Cuts in place, so it works on a copy and the whole record stays for comparison.
    CutForLog(cut);
    // For the lines to match, a cut value must keep something beyond the limit: a value of exactly
    // 1024 bytes prints without "...", so cutting 1025 down to 1024 would lose the mark that text
    // is missing.
    EXPECT_EQ(FormatRequestFields(cut), FormatRequestFields(whole)) << c.name;
    const RequestNote& cutNote = NoteOf(cut.Note);
    for (const std::string* v : {&cutNote.uuid, &cutNote.voucherNumber, &cutNote.voucherType,
                                 &cutNote.company, &cutNote.error}) {
      // The slack over the limit leaves room for that surplus and for a character of up to four
      // bytes that crosses it; a megabyte must not stay in memory.
      EXPECT_LE(v->size(), kLogValueBytes + 4) << c.name;
      // The kept value is a plain prefix of the original. The "..." is added when the line is
      // formatted, not stored here.
      EXPECT_EQ(*v, c.text.substr(0, v->size())) << c.name;
    }
    const std::string_view message(c.text);
    // A log message is cut by its caller: LogValueLength only tells how many bytes to keep.
    EXPECT_EQ(FormatLogFields(LogSeverity::kInfo, message.substr(0, LogValueLength(message))),
              FormatLogFields(LogSeverity::kInfo, message))
        << c.name;
  }
}

TEST(ServiceLogWriterTest, LostLinesAreCountedOnceWritingWorksAgain) {
  TempFolder tmp;
  std::ofstream(tmp.Sub("blocker")) << "x";
  ServiceLogWriter writer(tmp.Sub("blocker/logs"));
  writer.AddLogLine(LogSeverity::kInfo, "lost 1");
  writer.AddLogLine(LogSeverity::kInfo, "lost 2");
  // An error line waits until it has been handled, so the three are done.
  writer.AddLogLine(LogSeverity::kError, "lost 3");
  // Must come after the error line's call has returned; otherwise the writer might get to the
  // first lines with the folder already usable, and fewer than three would be lost.
  fs::remove(tmp.Sub("blocker"));
  writer.AddLogLine(LogSeverity::kError, "kept");
  ASSERT_TRUE(writer.Stop(std::chrono::seconds(10)));
  // The count comes before the next line that succeeds, at the place where the lost lines would
  // have stood, and includes the error line that failed.
  EXPECT_EQ(Events(tmp.Sub("blocker/logs/requests.log")),
            (std::vector<std::string>{"event=dropped lines=3",
                                      R"(event=log level=error message="kept")"}));
}

TEST(ServiceLogWriterTest, StopWritesWhatIsQueuedAndRefusesLaterLines) {
  TempFolder tmp;
  ServiceLogWriter writer(tmp.Sub("logs"));
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    writer.AddLogLine(LogSeverity::kInfo, "n" + std::to_string(i));
    want.push_back(R"(event=log level=info message="n)" + std::to_string(i) + "\"");
  }
  // A request goes in behind the 50 log lines and must come out behind them: both kinds share one
  // order.
  RequestRecord r = Record("", 0, {RequestNote::Kind::kOptions});
  r.httpStatus = 200;
  writer.AddRequest(r);
  want.push_back(
      R"(event=request client="" kind=options uuid="" voucher_number="" voucher_type="" )"
      R"(company="" http=200 status=- error="" reply=sent tally_calls=0 ms=0)");
  ASSERT_TRUE(writer.Stop(std::chrono::seconds(10)));
  // A line added after the stop is ignored without an error, and no dropped line appears for it in
  // the file.
  writer.AddLogLine(LogSeverity::kInfo, "after the stop");
  EXPECT_EQ(Events(tmp.Sub("logs/requests.log")), want);
}

// Lines are gathered for a moment, not held for a stop; an error line is
// on the disk when its call returns, with the lines queued before it.
TEST(ServiceLogWriterTest, LinesReachTheFileWhileTheWriterRuns) {
  TempFolder tmp;
  ServiceLogWriter writer(tmp.Sub("logs"));
  const std::string file = tmp.Sub("logs/requests.log");
  writer.AddLogLine(LogSeverity::kInfo, "first");
  const std::vector<std::string> first{R"(event=log level=info message="first")"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An info line's call returns before the line is on the disk, so the file is polled, for 10
  // seconds at most. If the line never comes, the check after the loop fails and shows what was
  // there.
  while (Events(file) != first && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Events(file), first);
  writer.AddLogLine(LogSeverity::kInfo, "second");
  writer.AddLogLine(LogSeverity::kError, "third");
  // No polling here: the error line's call returns once it is written, which also brings out
  // "second", queued before it.
  EXPECT_EQ(Events(file),
            (std::vector<std::string>{first[0], R"(event=log level=info message="second")",
                                      R"(event=log level=error message="third")"}));
  ASSERT_TRUE(writer.Stop(std::chrono::seconds(10)));
}

TEST(ServiceLogWriterTest, LinesStartWithTheirLocalTime) {
  TempFolder tmp;
  {
    // No call to Stop: the inner scope ends the writer, and its destructor has to write the queued
    // line before the file is read.
    ServiceLogWriter writer(tmp.Sub("logs"));
    writer.AddLogLine(LogSeverity::kInfo, "x");
  }
  const std::string text = ReadAll(tmp.Sub("logs/requests.log"));
  // The first entry follows the header, so its "time=" stands right after a line end. Skipping the
  // 2 bytes of that and the 5 of "time=" gives the 7 used below.
  const size_t at = text.find("\r\ntime=");
  ASSERT_NE(at, std::string::npos) << text;
  const std::string stamp = text.substr(at + 7, 29);  // 2026-12-16T20:49:26.123+05:30
  EXPECT_EQ(stamp.size(), 29u) << text;
  // A "d" stands for a digit and "?" for the sign of the offset; other characters must match as
  // they are. The loop is bounded by both lengths because the size check above doesn't stop the
  // test.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd?dd:dd";
  for (size_t i = 0; i < shape.size() && i < stamp.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    } else if (shape[i] == '?') {
      EXPECT_TRUE(stamp[i] == '+' || stamp[i] == '-') << stamp;
    } else {
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
    }
  }
  // 36 is 7 plus the 29 characters of the stamp. Comparing all the rest also shows that nothing
  // follows the one line.
  EXPECT_EQ(text.substr(at + 36), " event=log level=info message=\"x\"\r\n");
}

// Many threads at once, as the server's connections and the logger add
// lines. (The service's writer runs under ThreadSanitizer in the e2e
// RequestLogConcurrencyTest.)
TEST(ServiceLogWriterTest, EveryLineFromManyThreadsIsWrittenOrCounted) {
  TempFolder tmp;
  ServiceLogLimits limits;
  limits.queueLines = 64;  // small, so some lines may be refused and counted
  ServiceLogWriter writer(tmp.Sub("logs"), limits);
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, as the loop changes it while the threads run.
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 2 == 0) {
          writer.AddLogLine(LogSeverity::kInfo, "t" + std::to_string(t));
        } else {
          RequestRecord r = Record("t" + std::to_string(t), 0);
          writer.AddRequest(std::move(r));
        }
      }
    });
  }
  // All adders must be done before the stop: a line added after it would be neither written nor
  // counted, and the sum would fall short.
  for (auto& th : threads) th.join();
  // Lines refused while the queue was full are reported before the next
  // line written, or alone at the stop.
  ASSERT_TRUE(writer.Stop(std::chrono::seconds(30)));
  uint64_t written = 0, dropped = 0;
  for (const std::string& e : Events(tmp.Sub("logs/requests.log"))) {
    if (e.rfind("event=dropped lines=", 0) == 0) {
      // The number starts after the 20 characters of "event=dropped lines=". There may be several
      // such lines, each with its own count, so they are summed; they are no added lines
      // themselves and don't count as written.
      dropped += std::stoull(e.substr(20));
    } else {
      ++written;
    }
  }
  // 4 threads of 300 lines make 1200. How many are refused varies from run to run, so only the sum
  // is fixed, and the test holds even if none are.
  EXPECT_EQ(written + dropped, static_cast<uint64_t>(kThreads * kLines));
}

}  // namespace
}  // namespace lr
