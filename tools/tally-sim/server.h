// tally-sim's two HTTP servers on one thread: Tally's port, where fault
// switches shape each reply, and the control interface.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "control.h"
#include "engine.h"
#include "faults.h"
#include "options.h"

namespace lr::sim {

class SimServer {
 public:
  // Everything given must outlive the server; all of it is used on the
  // thread that runs ioc.
  SimServer(boost::asio::io_context& ioc, Engine* engine, const Options& options);
  ~SimServer();

  // Binds the ports (Tally's unless refusing) and starts accepting.
  bool Start(std::string* error);
  // Stops accepting and closes every connection.
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace lr::sim
