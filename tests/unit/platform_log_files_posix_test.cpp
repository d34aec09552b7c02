// The log folder and files of the POSIX stand-in: links are never followed,
// modes are set or refused, and a line that does not fit is cut back.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "fake_tools_posix.h"
#include "platform/log_files.h"

namespace lr::platform {
namespace {

namespace fs = std::filesystem;
using test::MakeTempDir;
using test::ReadFileText;

// Each test has its own scratch folder, made in the constructor and removed with its contents in
// the destructor, so files left by a failed assertion do not stay behind.
class LogFilesPosixTest : public ::testing::Test {
 protected:
  LogFilesPosixTest() : tmp_(MakeTempDir("log-files")) {}
  ~LogFilesPosixTest() override { fs::remove_all(tmp_); }

  static mode_t ModeOf(const std::string& path) {
    // lstat reports on a link itself rather than on what it points to, so a link swapped in for a
    // folder or file would not pass with its target's mode.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask keeps the setuid, setgid and sticky bits as well, so a comparison with 0700 also
    // fails if one of those is set.
    return st.st_mode & 07777;
  }

  std::string tmp_;
};

TEST_F(LogFilesPosixTest, AFolderIsNeverReachedThroughALink) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;  // given the scratch folder
    std::string folder;                               // below it
    // The link is the path expected in the report, not the folder asked for: for data/logs with
    // data as the link, data is named.
    std::string want_distrusted;                      // the path named, below it
  } cases[] = {
      {"the folder is a link",
       [](const std::string& t) {
         fs::create_directory(t + "/elsewhere");
         fs::create_directory_symlink(t + "/elsewhere", t + "/logs");
       },
       "logs", "logs"},
      {"a folder above is a link",
       [](const std::string& t) {
         fs::create_directories(t + "/elsewhere/logs");
         fs::create_directory_symlink(t + "/elsewhere", t + "/data");
       },
       "data/logs", "data"},
      {"a dangling link where the folder would be made",
       [](const std::string& t) { fs::create_directory_symlink(t + "/nowhere", t + "/logs"); },
       "logs", "logs"},
  };
  for (const auto& c : cases) {
    // The cases reuse names such as logs and elsewhere, so each one starts in a new folder.
    const std::string t = MakeTempDir("log-files-case");
    c.prepare(t);
    const std::string path = t + "/" + c.folder;
    const std::string want = "is a link or junction";

    const auto checked = CheckServiceFolder(path);
    // ASSERT rather than EXPECT, since the lines below dereference the optional.
    ASSERT_TRUE(checked.has_value()) << c.name;
    EXPECT_EQ(checked->kind, Distrust::Kind::kLink) << c.name;
    EXPECT_EQ(checked->path, t + "/" + c.want_distrusted) << c.name;

    LogFileFault fault;
    EXPECT_EQ(OpenLogFolder(path, &fault), nullptr) << c.name;
    ASSERT_TRUE(fault.distrust.has_value()) << c.name;
    // The error text is the distrusted path, a blank and the reason, and the same text is expected
    // from SecureServiceFolder.
    EXPECT_EQ(fault.error, t + "/" + c.want_distrusted + " " + want) << c.name;

    const auto secured = SecureServiceFolder(path);
    ASSERT_TRUE(secured.has_value()) << c.name;
    EXPECT_EQ(secured->error, t + "/" + c.want_distrusted + " " + want) << c.name;
    ASSERT_TRUE(secured->distrust.has_value()) << c.name;
    EXPECT_EQ(secured->distrust->kind, Distrust::Kind::kLink) << c.name;
    // Nothing was made or changed behind the link.
    EXPECT_FALSE(fs::exists(t + "/nowhere")) << c.name;
    if (fs::exists(t + "/elsewhere")) {
      // 0755 is what create_directory gives under a umask of 022; under another umask this would
      // fail whatever the calls above did. The dangling case has no such folder and skips the
      // check.
      EXPECT_EQ(ModeOf(t + "/elsewhere"), 0755u) << c.name;
    }
    fs::remove_all(t);
  }
}

TEST_F(LogFilesPosixTest, ALogFileMustBeARegularFileWithOneName) {
  const std::string logs = tmp_ + "/logs";
  LogFileFault fault;
  // The folder is opened before anything is placed in it, so the refusals below come from opening
  // the file, not the folder.
  auto folder = OpenLogFolder(logs, &fault);
  ASSERT_NE(folder, nullptr) << fault.error;
  // The text and mode of this file are the witness: a call that followed a link and wrote or
  // changed the mode would show up here.
  std::ofstream(tmp_ + "/target") << "precious\n";
  ::chmod((tmp_ + "/target").c_str(), 0644);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> place;  // puts something at the path
    Distrust::Kind want;
  } cases[] = {
      {"a link to a file elsewhere",
       [&](const std::string& p) { fs::create_symlink(tmp_ + "/target", p); },
       Distrust::Kind::kLink},
      {"a dangling link", [&](const std::string& p) { fs::create_symlink(tmp_ + "/none", p); },
       Distrust::Kind::kLink},
      {"a second name of a file elsewhere",
       [&](const std::string& p) { fs::create_hard_link(tmp_ + "/target", p); },
       Distrust::Kind::kNotPlain},
      {"a FIFO, which must not hold the writer",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       Distrust::Kind::kNotPlain},
  };
  for (const auto& c : cases) {
    const std::string path = logs + "/requests.log";
    c.place(path);
    LogFileFault f;
    // Opening a FIFO for writing normally blocks until a reader comes, so for that case it already
    // matters that this call returns. The hard link is a regular file, but its inode has two
    // names, hence kNotPlain.
    EXPECT_EQ(folder->OpenAppend("requests.log", &f), nullptr) << c.name;
    ASSERT_TRUE(f.distrust.has_value()) << c.name << ": " << f.error;
    EXPECT_EQ(f.distrust->kind, c.want) << c.name;
    EXPECT_EQ(f.distrust->path, path) << c.name;
    EXPECT_EQ(ReadFileText(tmp_ + "/target"), "precious\n") << c.name;
    EXPECT_EQ(ModeOf(tmp_ + "/target"), 0644u) << c.name;
    // Opening a dangling link with creation allowed would make its target, so the target must
    // still be absent.
    EXPECT_FALSE(fs::exists(tmp_ + "/none")) << c.name;
    // This removes only the name in the log folder, leaving the target in place, and frees the
    // path for the next case.
    fs::remove(path);
  }
}

TEST_F(LogFilesPosixTest, FoldersAndFilesGetOwnerOnlyModes) {
  // A new folder and file.
  const std::string fresh = tmp_ + "/data/logs";
  LogFileFault fault;
  auto folder = OpenLogFolder(fresh, &fault);
  ASSERT_NE(folder, nullptr) << fault.error;
  EXPECT_EQ(ModeOf(fresh), 0700u);
  // The returned file object is dropped at the end of this statement; the file itself stays on
  // disk for the mode check.
  ASSERT_NE(folder->OpenAppend("requests.log", &fault), nullptr) << fault.error;
  EXPECT_EQ(ModeOf(fresh + "/requests.log"), 0600u);

  // An existing folder of ours that others may write: checked without a
  // change, made 0700 when opened. One that others may only read stays.
  struct Case {
    const char* name;
    mode_t mode, want;
  } cases[] = {
      {"writable by all", 0777, 0700},
      {"writable by the group", 0770, 0700},
      {"readable by all", 0755, 0755},
  };
  for (const auto& c : cases) {
    const std::string path = tmp_ + "/existing";
    fs::create_directory(path);
    // chmod sets the exact mode, which the umask would otherwise have reduced when the folder was
    // created.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_FALSE(CheckServiceFolder(path).has_value()) << c.name;
    EXPECT_EQ(ModeOf(path), c.mode) << c.name;
    ASSERT_NE(OpenLogFolder(path, &fault), nullptr) << c.name << ": " << fault.error;
    EXPECT_EQ(ModeOf(path), c.want) << c.name;
    fs::remove_all(path);
  }
}

TEST_F(LogFilesPosixTest, AFolderOfAnotherAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const std::string path = tmp_ + "/theirs";
  fs::create_directory(path);
  ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  // For a folder of our own, 0777 would be tightened to 0700 on opening. Root could change this
  // one as well, so a mode still at 0777 shows that the owner is refused before anything is
  // altered.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const auto checked = CheckServiceFolder(path);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->kind, Distrust::Kind::kOwner);
  EXPECT_EQ(checked->owner, "4321");
  LogFileFault fault;
  EXPECT_EQ(OpenLogFolder(path, &fault), nullptr);
  EXPECT_EQ(fault.error, path + " is owned by 4321");
  EXPECT_EQ(ModeOf(path), 0777u);
  const auto secured = SecureServiceFolder(path);
  ASSERT_TRUE(secured.has_value());
  ASSERT_TRUE(secured->distrust.has_value()) << secured->error;
  EXPECT_EQ(secured->distrust->kind, Distrust::Kind::kOwner);
  EXPECT_EQ(ModeOf(path), 0777u);
}

TEST_F(LogFilesPosixTest, ALineThatDoesNotFitIsCutBack) {
  LogFileFault fault;
  auto folder = OpenLogFolder(tmp_ + "/logs", &fault);
  ASSERT_NE(folder, nullptr) << fault.error;
  auto file = folder->OpenAppend("requests.log", &fault);
  ASSERT_NE(file, nullptr) << fault.error;
  // These are 12 bytes, ten characters and the line end, which is the size expected again after
  // the failed append.
  ASSERT_TRUE(file->Append("first line\r\n"));

  // A file size limit stands for a full disk: the write stops part way.
  struct sigaction ignore {
  }, old{};
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write at the limit
  // fails with an error that the code can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // With 12 bytes in the file, 8 of the next line's 24 still fit, so part of it can reach the file
  // before the failure. Only the soft limit is lowered, which lets an unprivileged process raise
  // it again.
  small.rlim_cur = 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Results are kept in variables and checked once the limit is restored, because it covers the
  // whole process and could also cut off test output written to a file.
  const bool written = file->Append("a line too long to fit\r\n");
  const uint64_t size = file->Size();
  const std::string text = ReadFileText(tmp_ + "/logs/requests.log");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_FALSE(written);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(text, "first line\r\n");
  // The new line must follow the first directly, which shows that the file remains usable and no
  // fragment is left between them.
  ASSERT_TRUE(file->Append("next\r\n"));
  EXPECT_EQ(ReadFileText(tmp_ + "/logs/requests.log"), "first line\r\nnext\r\n");
}

TEST_F(LogFilesPosixTest, RenamesTellAMissingSourceFromAFailure) {
  LogFileFault fault;
  auto folder = OpenLogFolder(tmp_ + "/logs", &fault);
  ASSERT_NE(folder, nullptr) << fault.error;
  std::ofstream(tmp_ + "/logs/a") << "a";
  std::ofstream(tmp_ + "/logs/b") << "b";
  // b already exists, so this also checks that a rename replaces its target. It uses up a, which
  // makes the same call below report kNoSource.
  EXPECT_EQ(folder->Rename("a", "b"), RenameOutcome::kDone);
  EXPECT_EQ(ReadFileText(tmp_ + "/logs/b"), "a");
  EXPECT_EQ(folder->Rename("a", "b"), RenameOutcome::kNoSource);
  fs::create_directory(tmp_ + "/logs/dir");
  std::ofstream(tmp_ + "/logs/dir/x") << "x";
  // A file cannot be renamed onto a directory. The source exists, so the result must be kFailed
  // and b must still be there.
  EXPECT_EQ(folder->Rename("b", "dir"), RenameOutcome::kFailed);
  EXPECT_TRUE(folder->Exists("b"));
  EXPECT_TRUE(folder->Remove("b"));
  EXPECT_FALSE(folder->Exists("b"));
  // Removing a name that is already gone counts as success.
  EXPECT_TRUE(folder->Remove("b"));
}

}  // namespace
}  // namespace lr::platform
