// The entry: reads the command line and sends the process down one of four
// roads — install, uninstall, console mode, or service mode.
#include "main/entry.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  lr::platform::SetUpStandardStreams();
  return lr::RunEntry(lr::platform::CommandLineArguments(argc, argv));
}
