/*
 * Turns the service settings into server options and starts the HTTP server, handing any TLS fault
 * back as the result's error before a port is opened.
 */
#include "main/relay_server.h"

#include "base/format.h"
#include "main/texts.h"
#include "main/tls.h"
#include "routes/routes.h"
#include "server/texts.h"

namespace lr {

ServerStart StartRelayServer(const ServiceSettings& settings, RequestObserver observer,
                             const PipelineOptions& pipeline) {
  ServerStart result;
  TlsSetup tls;
  // An error from reading the settings takes the place of building a TLS configuration, so
  // unreadable settings stop the start.
  if (settings.tls.error) {
    tls.error = settings.tls.error;
  } else {
    tls = MakeTlsServerConfig(settings.tls.settings);
  }
  if (tls.error) {
    result.error = Format(texts::kErrorStartingServer, {*tls.error});
    return result;
  }
  ServerOptions options;
  options.port = texts::kListenPort;
  options.router = RegisterRoutes(settings.key, pipeline);
  options.tls = std::move(tls.config);
  options.observer = std::move(observer);
  return StartHttpServer(options);
}

}  // namespace lr
