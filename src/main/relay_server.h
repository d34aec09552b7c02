// The relay's server as service and console mode start it: the router with
// the key, TLS as the settings ask, and the observer the caller gives.
#pragma once

#include "main/settings.h"
#include "pipeline/options.h"
#include "server/server.h"

namespace lr {

// "error starting server: <cause>" when TLS is set up wrong or the port
// cannot be had. pipeline is what every sync and import runs with.
ServerStart StartRelayServer(const ServiceSettings& settings, RequestObserver observer,
                             const PipelineOptions& pipeline = {});

}  // namespace lr
