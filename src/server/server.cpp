#include "server/server.h"

#include <mutex>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "server/listener.h"
#include "server/texts.h"

namespace lr {
namespace {

// The handle given to the caller. It does not own the listener: see
// StartHttpServer in server.h for why the listener outlives it.
class ServerHandle final : public HttpServer {
 public:
  explicit ServerHandle(Listener* listener) : listener_(listener) {}
  std::optional<std::string> Shutdown(std::chrono::steady_clock::time_point deadline) override {
    return listener_->Shutdown(deadline);
  }

 private:
  Listener* listener_;
};

}  // namespace

ServerStart StartHttpServer(const ServerOptions& options) {
  ServerStart result;
  auto candidate = std::make_unique<Listener>(options);
  if (std::string err = candidate->Listen(); !err.empty()) {
    result.error = std::move(err);
    return result;
  }
  // Owned by the process from here on (see server.h): kept in a list that
  // is never destroyed, so that it stays reachable and is never torn down.
  static std::mutex mu;
  static auto* started = new std::vector<Listener*>();
  Listener* listener = candidate.release();
  {
    std::lock_guard<std::mutex> lock(mu);
    started->push_back(listener);
  }
  const std::string port = std::to_string(texts::kListenPort);
  LogLine(Format(texts::kStartingServer, {port}));
  if (options.tls) {
    LogLine(Format(options.tls->only ? texts::kTlsServingOnly : texts::kTlsServingBoth, {port}));
  }
  listener->Run();
  result.server = std::make_unique<ServerHandle>(listener);
  return result;
}

}  // namespace lr
