#include "server/server.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "server/listener.h"
#include "server/texts.h"

namespace lr {
namespace {

// The handle given to the caller, which owns the listener.
class ServerHandle final : public HttpServer {
 public:
  explicit ServerHandle(std::unique_ptr<Listener> listener)
      : port_(listener->Port()), listener_(std::move(listener)) {}
  std::optional<std::string> Shutdown(std::chrono::steady_clock::time_point deadline) override {
    if (!listener_) return std::nullopt;  // shut down already
    std::optional<std::string> missed = listener_->Shutdown(deadline);
    if (!missed) listener_.reset();  // all has ended: nothing of it runs any more
    return missed;
  }
  unsigned short Port() const override { return port_; }
  std::size_t WorkerThreads() override { return listener_ ? listener_->workers().Threads() : 0; }

 private:
  const unsigned short port_;
  std::unique_ptr<Listener> listener_;  // destroying it waits for what still runs
};

}  // namespace

ServerStart StartHttpServer(const ServerOptions& options) {
  ServerStart result;
  auto listener = std::make_unique<Listener>(options);
  if (std::string err = listener->Listen(); !err.empty()) {
    result.error = std::move(err);
    return result;
  }
  const std::string port = std::to_string(listener->Port());
  LogLine(Format(texts::kStartingServer, {port}));
  if (options.tls) {
    LogLine(Format(options.tls->only ? texts::kTlsServingOnly : texts::kTlsServingBoth, {port}));
  }
  listener->Run();
  result.server = std::make_unique<ServerHandle>(std::move(listener));
  return result;
}

}  // namespace lr
