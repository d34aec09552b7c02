#include "main/install_proof.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "main/texts.h"

namespace lr {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

constexpr auto kProofLimit = std::chrono::seconds(15);
constexpr auto kProofInterval = std::chrono::milliseconds(500);
constexpr auto kProofTryLimit = std::chrono::seconds(3);

std::string StateName(uint32_t state) {
  for (const auto& s : texts::kServiceStateNames) {
    if (s.state == state) return std::string(s.name);
  }
  return std::to_string(state);
}

}  // namespace

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Writes the request, reads the reply, and says whether it is the
// endpoint's answer to "null".
template <typename Stream>
void Exchange(Stream& stream, const Request& req, beast::flat_buffer& buffer, Response& res,
              bool& answered) {
  http::async_write(stream, req, [&](beast::error_code ec, size_t) {
    if (ec) return;
    http::async_read(stream, buffer, res, [&](beast::error_code ec, size_t) {
      answered = (!ec || ec == http::error::end_of_stream) && res.result() == http::status::ok &&
                 res.body() == texts::kProofReply;
    });
  });
}

}  // namespace

bool ServiceAnswers(unsigned short port, std::string_view key, std::chrono::milliseconds limit,
                    ProofScheme scheme) {
  try {
    Request req(http::verb::post, "/", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, key);
    req.set(http::field::connection, "close");
    req.body() = texts::kProofBody;
    req.prepare_payload();

    // The stream's time limits apply to asynchronous operations only: a
    // program that takes the connection and never answers must not hold
    // the installer.
    net::io_context ioc;
    const net::ip::tcp::endpoint service(net::ip::address_v4::loopback(), port);
    beast::flat_buffer buffer;
    Response res;
    bool answered = false;
    if (scheme == ProofScheme::kHttp) {
      beast::tcp_stream stream(ioc);
      stream.expires_after(limit);
      stream.async_connect(service, [&](beast::error_code ec) {
        if (!ec) Exchange(stream, req, buffer, res, answered);
      });
      ioc.run();
      return answered;
    }
    // The service on this machine's loopback is the one just installed:
    // the handshake proves that it serves HTTPS with the files it was
    // given, and the certificate, made for the names clients use, is not
    // checked.
    net::ssl::context tls(net::ssl::context::tls_client);
    tls.set_verify_mode(net::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
    beast::get_lowest_layer(stream).expires_after(limit);
    beast::get_lowest_layer(stream).async_connect(service, [&](beast::error_code ec) {
      if (ec) return;
      stream.async_handshake(net::ssl::stream_base::client, [&](beast::error_code ec) {
        if (!ec) Exchange(stream, req, buffer, res, answered);
      });
    });
    ioc.run();
    return answered;
  } catch (const std::exception&) {
    // A key that cannot go into a header, no TLS context, or no memory: no
    // answer.
    return false;
  }
}

std::string ProofLine(bool answered, const platform::ServiceQuery& query) {
  if (answered) return std::string(texts::kProofAnswers);
  if (query.error) return Format(texts::kProofNoAnswerStateUnknown, {*query.error});
  return Format(texts::kProofNoAnswer,
                {StateName(query.state), std::to_string(query.win32ExitCode)});
}

void ProveServiceAnswers(std::string_view key, ProofScheme scheme) {
  const auto deadline = std::chrono::steady_clock::now() + kProofLimit;
  bool answered = false;
  while (true) {
    answered = ServiceAnswers(texts::kListenPort, key, kProofTryLimit, scheme);
    if (answered || std::chrono::steady_clock::now() >= deadline) break;
    // A service that has stopped will not answer; the recovery actions may
    // start it again later, but the operator needs to know now.
    const platform::ServiceQuery q = platform::QueryServiceState(texts::kServiceName);
    if (!q.error && q.state == platform::kServiceStopped) break;
    std::this_thread::sleep_for(kProofInterval);
  }
  WriteStdout(ProofLine(answered, platform::QueryServiceState(texts::kServiceName)));
}

}  // namespace lr
