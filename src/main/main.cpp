// The entry: reads the command line and sends the process down one of four
// roads — install, uninstall, console mode, or service mode.
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "config/app.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return lr::RunEntry(args);
}
