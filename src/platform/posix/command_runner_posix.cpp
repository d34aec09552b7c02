/*
 * Starts a program with posix_spawnp, collects its output through a pipe and turns its wait status
 * into the run's error text. File actions wire the child's descriptors 0 to 2; the parent then
 * drops its write end, reads to end of file and only then waits. That order matters: a child
 * blocked on a full pipe would never exit.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/command_runner.h"

extern char** environ;

namespace lr::platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Closes the descriptor it holds when it goes out of scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd = -1) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() { Reset(); }
  int get() const { return fd_; }
  // Storing -1 makes a repeated call harmless, so RunProgram can close the write end early and the
  // destructor then does nothing.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Exit code 3 gives "exit status 3"; a child killed by a signal has no exit code, so the signal is
// described instead.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal: ") + ::strsignal(WTERMSIG(status));
  return "exit status unknown";
}

}  // namespace

ProgramRun RunProgram(std::string_view name, const std::vector<std::string>& args,
                      ProgramOutput mode) {
  ProgramRun run;
  int pipeFds[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe's own descriptors out of the started program; the copies dup2 makes
  // on 1 and 2 lack that flag and stay open.
  if (mode != ProgramOutput::kDiscard && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    run.error = ErrnoText(errno);
    return run;
  }
  ScopedFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);

  SpawnActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (mode == ProgramOutput::kDiscard) {
    ::posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  } else {
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 1);
  }
  if (mode == ProgramOutput::kCombined) {
    ::posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), 2);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  }

  const std::string file(name);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The array must end in a null pointer; the others borrow from file and args, which outlive the
  // spawn.
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The error number is the return value, not errno.
  if (const int err =
          ::posix_spawnp(&pid, file.c_str(), actions.get(), nullptr, argv.data(), environ);
      err != 0) {
    run.error = ErrnoText(err);
    return run;
  }
  writeEnd.Reset();  // so that the read below ends when the child's copies close

  if (readEnd.get() >= 0) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        run.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // End of file or a real error stops the loop, keeping what was read; an interrupted read
        // is retried.
        break;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      run.error = ErrnoText(errno);
      return run;
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.error = ExitText(status);
  return run;
}

}  // namespace lr::platform
