// tally-sim: plays Tally's XML-over-HTTP server (see README.md).
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "control.h"
#include "engine.h"
#include "options.h"
#include "server.h"
#include "state_json.h"

// Loads the books, serves them until a signal arrives, then writes them back if asked. The steps
// rely on FatalLine not returning, since a failed parse leaves the options at their defaults. The
// engine is declared before the server that receives its address, so it is destroyed after it.
int main(int argc, char** argv) {
  using namespace lr::sim;
  std::vector<std::string> args(argv + 1, argv + argc);
  Options options;
  std::string error;
  if (!ParseOptions(args, &options, &error)) {
    lr::WriteStdout(std::string(Usage()));
    lr::FatalLine("tally-sim: " + error);
  }
  if (options.help) {
    lr::WriteStdout(std::string(Usage()));
    return 0;
  }

  State seed;
  if (!options.data_path.empty()) {
    std::ifstream in(options.data_path, std::ios::binary);
    if (!in) lr::FatalLine("tally-sim: cannot read " + options.data_path);
    std::ostringstream text;
    text << in.rdbuf();
    if (!StateFromJson(text.str(), &seed, &error))
      lr::FatalLine("tally-sim: " + options.data_path + ": " + error);
  }
  Engine engine(std::move(seed));

  boost::asio::io_context ioc(1);
  SimServer server(ioc, &engine, options);
  if (!server.Start(&error)) lr::FatalLine("tally-sim: " + error);

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  // The pending wait counts as work for the io_context, so run() goes on until a signal even when
  // nothing else is queued. Stopping the context lets run() return and main reach the save.
  signals.async_wait([&](const boost::system::error_code&, int) {
    server.Stop();
    ioc.stop();
  });

  std::string banner =
      "tally-sim: Tally on " + options.listen.host + ":" + std::to_string(options.listen.port);
  if (options.faults.refuse) banner += " (refusing connections)";
  if (options.control_enabled)
    banner += ", control on " + options.control.host + ":" + std::to_string(options.control.port);
  lr::WriteStdout(banner + "\n");

  ioc.run();

  // ParseOptions refuses --save without --data, so the path is not empty here.
  if (options.save) {
    if (!SaveState(engine, options.data_path, &error)) lr::FatalLine("tally-sim: " + error);
    lr::WriteStdout("tally-sim: books saved to " + options.data_path + "\n");
  }
  return 0;
}
