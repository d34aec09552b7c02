#include "main/entry.h"

#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "main/installer.h"
#include "main/relay_server.h"
#include "main/service.h"
#include "main/settings.h"
#include "main/texts.h"
#include "platform/console.h"

namespace lr {

[[noreturn]] void RunConsole(std::string key) {
  ServiceSettings settings = ReadServiceSettings(false);
  settings.key = std::move(key);
  // A console often lacks the rights to the service's key: it serves plain
  // HTTP then, which the service never does, but says so.
  if (settings.tls.error && settings.tls.unreadable) {
    LogLine(Format(texts::kTlsUnreadablePlain, {*settings.tls.error}), LogSeverity::kWarning);
    settings.tls = {};
  }
  // Console mode keeps no request log: the server records nothing. Its
  // window shows each sync's steps instead.
  PipelineOptions pipeline;
  pipeline.Trace = true;
  ServerStart start = StartRelayServer(settings, {}, pipeline);
  if (!start.server) FatalLine(start.error);
  // Console mode has no orderly stop: the server, held here, runs until the
  // process ends.
  while (true) std::this_thread::sleep_for(std::chrono::hours(24));
}

int RunEntry(const std::vector<std::string>& args) {
  const size_t n = args.size() > 0 ? args.size() - 1 : 0;  // arguments after the path
  if (n >= 2 && args[2] == texts::kInstallWord) {
    // An installation refused before the service was registered says so to
    // scripts through its exit status.
    return InstallService(args[1]) ? 0 : 1;
  }
  if (n >= 1 && args[1] == texts::kUninstallWord) {
    UninstallService();
    return 0;
  }
  if (n >= 2 && args[2] == texts::kDebugWord) {
    std::string key = Trim(args[1]);
    if (key.empty()) FatalLine(texts::kKeyRequired);
    platform::DisableQuickEdit();
    LogLine(texts::kConsoleMode);
    RunConsole(std::move(key));
  }
  if (auto refusal = RunServiceDispatcher()) {
    FatalLine(Format(texts::kFailedToStartService, {*refusal}));
  }
  return 0;
}

}  // namespace lr
