// The installer's proof that the service it started answers: a loopback
// POST / with the installed key and the body "null", which a running
// service answers with "voucher_number is required".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/service_runner.h"

namespace lr {

// One try: true when 127.0.0.1:port answers the request with the expected
// reply within the time limit.
bool ServiceAnswers(unsigned short port, std::string_view key, std::chrono::milliseconds limit);

// The installer's line, with its line end: that the service answers on
// port 14999, or its state and Win32 exit code and where to look.
std::string ProofLine(bool answered, const platform::ServiceQuery& query);

// Waits up to 15 s for the service to answer (ending early once it is
// stopped) and prints the line on standard output.
void ProveServiceAnswers(std::string_view key);

}  // namespace lr
