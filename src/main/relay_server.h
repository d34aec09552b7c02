// The relay's server as service and console mode start it: the router with
// the key, TLS as the settings ask, and the observer the caller gives.
#pragma once

#include "main/settings.h"
#include "server/server.h"

namespace lr {

// "error starting server: <cause>" when TLS is set up wrong or the port
// cannot be had.
ServerStart StartRelayServer(const ServiceSettings& settings, RequestObserver observer);

}  // namespace lr
