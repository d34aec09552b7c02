// The installer's proof that the service it started answers: a loopback
// POST / with the installed key and the body "null", which a running
// service answers with "voucher_number is required".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/service_runner.h"

namespace lr {

// How the probe speaks: HTTPS when the service was given a certificate
// (with TLS_ONLY it turns plain HTTP away with a 403, which is no answer),
// plain HTTP otherwise.
enum class ProofScheme { kHttp, kHttps };

// One try: true when 127.0.0.1:port answers the request with the expected
// reply within the time limit. Over HTTPS the certificate is not checked.
bool ServiceAnswers(unsigned short port, std::string_view key, std::chrono::milliseconds limit,
                    ProofScheme scheme = ProofScheme::kHttp);

// The installer's line, with its line end: that the service answers on
// port 14999, or its state and Win32 exit code and where to look.
std::string ProofLine(bool answered, const platform::ServiceQuery& query);

// Waits up to 15 s for the service to answer (ending early once it is
// stopped) and prints the line on standard output.
void ProveServiceAnswers(std::string_view key, ProofScheme scheme);

}  // namespace lr
