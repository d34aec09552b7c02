/*
 * Copies argv into owned strings; the stream and console setup calls do nothing.
 */
#include "platform/console.h"

namespace lr::platform {

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void SetUpStandardStreams() {}

void DisableQuickEdit() {}

}  // namespace lr::platform
