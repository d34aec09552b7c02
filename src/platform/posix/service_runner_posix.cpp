// The stand-in service runner; its protocol is described in standin.h.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/standin.h"
#include "platform/service_runner.h"

namespace lr::platform {
namespace {

// Writes whole lines to the manager, one at a time, and remembers the last
// status report for the control requests.
class ManagerLink final : public StatusReports {
 public:
  explicit ManagerLink(int fd) : fd_(fd) {}

  void Report(const ServiceStatus& status) override { SendStatus(status, 0, 0); }

  void SendStatus(const ServiceStatus& s, uint32_t win32Exit, uint32_t specificExit) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = s;
    WriteLine(std::string(standin::kStatusMessage) + std::to_string(s.state) + " " +
              std::to_string(s.accepts) + " " + std::to_string(s.checkPoint) + " " +
              std::to_string(s.waitHint) + " " + std::to_string(win32Exit) + " " +
              std::to_string(specificExit));
  }

  // Answers a control with success and returns it as a request.
  ChangeRequest Acknowledge(uint32_t code) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteLine(std::string(standin::kAckMessage) + std::to_string(code));
    ChangeRequest r;
    r.cmd = code;
    r.currentStatus = last_;
    return r;
  }

  void Send(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    WriteLine(line);
  }

 private:
  // REQUIRES: mu_ held. A manager that went away is not an error here: the
  // service goes on as it would on Windows.
  void WriteLine(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  const int fd_;
  std::mutex mu_;
  ServiceStatus last_;
};

int ConnectToManager(const char* path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) {
    *error = std::string(standin::kCannotReachManager) + path + ": " + std::strerror(ENAMETOOLONG);
    return -1;
  }
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = std::string(standin::kCannotReachManager) + path + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads "control <code>" lines until the connection ends and hands each on.
void ReadControls(int fd, ManagerLink& link, ControlRequests& requests) {
  std::string pending;
  char buf[256];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      if (line.rfind(standin::kControlMessage, 0) != 0) continue;
      const std::string digits = line.substr(standin::kControlMessage.size());
      char* end = nullptr;
      const unsigned long code = std::strtoul(digits.c_str(), &end, 10);
      if (digits.empty() || *end != '\0') continue;
      requests.Put(link.Acknowledge(static_cast<uint32_t>(code)));
    }
  }
}

}  // namespace

bool CanQueryServices() { return false; }

ServiceQuery QueryServiceState(std::string_view) {
  ServiceQuery q;
  q.error = std::string(standin::kNoManagerToAsk);
  return q;
}

std::optional<std::string> RunService(std::string_view name, ServiceHandler& handler) {
  const char* path = std::getenv(standin::kServiceManagerEnv);
  if (path == nullptr || *path == '\0') return std::string(standin::kNotStartedByManager);
  std::string error;
  const int fd = ConnectToManager(path, &error);
  if (fd < 0) return error;

  ManagerLink link(fd);
  ControlRequests requests;
  link.Send(std::string(standin::kStartMessage) + std::string(name));

  std::thread service([&] {
    handler.Begin();
    const ExecuteResult result =
        handler.Execute({std::string(name)}, requests, static_cast<StatusReports&>(link));
    ServiceStatus stopped;
    stopped.state = kServiceStopped;
    // Windows' ERROR_SERVICE_SPECIFIC_ERROR carries a service's own code.
    constexpr uint32_t kServiceSpecificError = 1066;
    link.SendStatus(stopped, result.serviceSpecific ? kServiceSpecificError : result.exitCode,
                    result.serviceSpecific ? result.exitCode : 0);
    // Ends the read below.
    ::shutdown(fd, SHUT_RDWR);
  });
  ReadControls(fd, link, requests);
  service.join();
  ::close(fd);
  return std::nullopt;
}

}  // namespace lr::platform
