/*
 * Serves two HTTP ports on one io_context: one plays Tally, with faults on request, and the other
 * changes those faults and inspects the run. A Tally connection reads a request, parses it, fixes
 * a fault plan, logs it, waits for its turn and any delay, then answers and either closes or reads
 * again. Core holds what connections share: the fault settings, log, random generator, turn queue
 * and stalled connections. Pending handlers keep sessions alive and sessions keep Core alive, so
 * Stop has to break the remaining cycles. Nothing here locks, so the handlers must run one at a
 * time.
 */
#include "server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

#include "base/log.h"
#include "base/unicode.h"
#include "texts.h"
#include "xml.h"

namespace lr::sim {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 256 MiB. The parser's own default for requests is far smaller; a body over this limit fails the
// read and the connection is dropped without a reply.
constexpr uint64_t kBodyLimit = 256ull << 20;
// The wait for a request's header, which on a kept-alive connection includes the idle time between
// requests.
constexpr auto kIdleLimit = std::chrono::minutes(10);
// Starts again once the header is in, and covers the 100 Continue answer and the whole body.
constexpr auto kReadLimit = std::chrono::minutes(2);
// How much longer than the body the short_body fault announces.
constexpr size_t kMissingBytes = 100;

// A client that sends this header may hold its body back until it is answered, so both session
// classes check it between reading the header and the body.
bool WantsContinue(const http::request_parser<http::string_body>& p) {
  return EqualFold(TrimView(std::string_view(p.get()[http::field::expect])), "100-continue");
}

}  // namespace

class TallySession;
class ControlSession;

struct SimServer::Core : std::enable_shared_from_this<SimServer::Core> {
  // Control starts with empty hooks because they need a weak_ptr to this Core, which does not
  // exist until make_shared has finished; SimServer::Start puts the real ones in. A given seed
  // makes the generator's sequence repeatable from run to run.
  Core(asio::io_context& io, Engine* e, const Options& o)
      : ioc(io),
        engine(e),
        options(o),
        faults(o.faults),
        control(e, &faults, &log, ControlHooks{}),
        tally_acceptor(io),
        control_acceptor(io) {
    if (o.has_seed) {
      rng.seed(o.seed);
    } else {
      rng.seed(std::random_device{}());
    }
  }

  asio::io_context& ioc;
  Engine* engine;
  Options options;
  // The settings in force now. They start as a copy of options.faults, which stays as the command
  // line gave it.
  FaultSettings faults;
  RequestLog log;
  Control control;
  std::mt19937_64 rng;
  tcp::acceptor tally_acceptor;
  tcp::acceptor control_acceptor;
  // Set once by Stop. It keeps Release from starting queued work and ApplyFaults from opening the
  // port again.
  bool stopped = false;

  // Live connections on Tally's port, so that refusing can drop them all.
  std::unordered_map<TallySession*, std::weak_ptr<TallySession>> sessions;
  // A stalled session has no pending operation to keep it alive, so this reference is what holds
  // its socket open.
  std::vector<std::shared_ptr<TallySession>> stalled;

  // Serialising: one request holds the turn, the others wait in order.
  bool busy = false;
  // Each entry holds a shared_ptr to its session, and the session holds this Core; Stop must clear
  // the queue to break that cycle.
  std::deque<std::function<void()>> waiting;

  bool OpenTally(std::string* error);
  void AcceptTally();
  void AcceptControl();
  std::string ApplyFaults();
  int ReleaseStalled();
  void DropTallyConnections();

  // Serialising: runs fn now if no request holds the turn, else when the
  // turn comes. The caller gives the turn back with Release.
  void WaitTurn(std::function<void()> fn);
  void Release();
};

// One connection to Tally's port.
class TallySession : public std::enable_shared_from_this<TallySession> {
 public:
  TallySession(tcp::socket socket, std::shared_ptr<SimServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)), timer_(core_->ioc) {}

  // Returns a turn still held on paths that only drop the connection, such as a cancelled delay or
  // a released stall; otherwise the queue would stop for good. The map is keyed by raw pointer
  // because shared_from_this no longer works here.
  ~TallySession() {
    GiveBackTurn();
    core_->sessions.erase(this);
  }

  // Registration cannot move to the constructor: weak_from_this is empty until a shared_ptr owns
  // the object.
  void Start() {
    core_->sessions[this] = weak_from_this();
    ReadHeader();
  }

  // May be called more than once, so socket errors are ignored. Cancelling the timer and closing
  // the socket make pending operations complete with an error, which lets go of the references
  // their handlers hold.
  void Drop() {
    beast::error_code ec;
    timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

 private:
  void ReadHeader() {
    // A Beast parser reads one message only, so each request on a kept-alive connection gets a new
    // one.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleLimit);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return Drop();
    stream_.expires_after(kReadLimit);
    if (WantsContinue(*parser_)) {
      // async_write keeps only a reference to the message; capturing cont in the handler keeps it
      // alive until the write is done.
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code wec, size_t) {
                          if (wec) return self->Drop();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnRequest(ec); });
  }

  void OnRequest(beast::error_code ec) {
    if (ec) return Drop();
    req_ = parser_->release();
    // The read deadline would otherwise go on running through the wait for a turn and the fault's
    // delay, and could fail the write of the reply.
    stream_.expires_never();
    const auto method = req_.method();
    // Only POST bodies are parsed. GET, HEAD and the rest all count as a status request.
    if (method == http::verb::post) {
      parsed_ = ParseRequest(req_.body());
    } else {
      parsed_ = TallyRequest{};
      parsed_.kind = RequestKind::kStatus;
    }
    // Planned on arrival, before waiting for the turn: a change of faults while this request is
    // queued does not give it a new plan.
    plan_ = PlanFor(&core_->faults, parsed_.kind, &core_->rng);

    LoggedRequest entry;
    entry.method = std::string(req_.method_string());
    entry.target = std::string(req_.target());
    entry.version = req_.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : req_) entry.headers.emplace_back(f.name_string(), f.value());
    entry.body = req_.body();
    entry.kind = parsed_.kind;
    // An empty string stands for no fault, and also leaves the "fault=" part out of the console
    // line below.
    entry.fault = plan_.action == FaultAction::kNone ? "" : std::string(ActionName(plan_.action));
    if (!core_->options.quiet) {
      std::string line = "tally-sim: " + entry.method + " " + entry.target + " " +
                         std::string(KindName(parsed_.kind)) + " " +
                         std::to_string(req_.body().size()) + " bytes";
      if (!parsed_.error.empty()) line += " (" + parsed_.error + ")";
      if (!entry.fault.empty()) line += " fault=" + entry.fault;
      LogLine(line);
    }
    // Logged before the turn and the delay, so requests that are queued, stalled or never answered
    // are in the log too. The entry is moved from here, so the console line has to be built first.
    core_->log.Add(std::move(entry));

    auto next = [self = shared_from_this()] { self->AfterTurn(); };
    if (core_->faults.serialize) {
      // Set before the call, because WaitTurn may run the whole reply at once and that path may
      // already give the turn back.
      holds_turn_ = true;
      core_->WaitTurn(std::move(next));
    } else {
      next();
    }
  }

  // The delay runs while the turn is held. With serialize on, two requests arriving together with
  // 300 ms each are answered at about 300 and 600 ms.
  void AfterTurn() {
    if (plan_.delay_ms <= 0) return Respond();
    timer_.expires_after(std::chrono::milliseconds(plan_.delay_ms));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled wait means the connection was dropped meanwhile; the turn then goes back
      // through the destructor.
      if (ec) return self->Drop();
      self->Respond();
    });
  }

  // Clearing the flag first makes repeated calls harmless: a write handler and the destructor may
  // both come here, but Release must run once per turn.
  void GiveBackTurn() {
    if (holds_turn_) {
      holds_turn_ = false;
      core_->Release();
    }
  }

  // The reply Tally would give (empty when the request is not to be carried out).
  std::string RealReply() {
    if (req_.method() != http::verb::post) return std::string(text::kServerRunning);
    // The engine is not asked at all, so a fault that still sends a reply has an empty text to
    // work with.
    if (!plan_.process) return {};
    return core_->engine->Answer(parsed_);
  }

  void Respond() {
    // Done before the action is looked at: when plan_.process is set, an import reaches the engine
    // even if the client then sees garbage, a stall or a closed connection.
    std::string reply = RealReply();
    switch (plan_.action) {
      case FaultAction::kClose:
        GiveBackTurn();
        return Drop();
      case FaultAction::kStall:
        // Kept open and unanswered until released (or Tally's port is refused).
        core_->stalled.push_back(shared_from_this());
        // The turn is not given back, so with serialize on later requests queue behind this one
        // until the session is destroyed.
        return;
      case FaultAction::kRawGarbage:
        return WriteRawAndClose(GarbageBytes(&core_->rng));
      case FaultAction::kShortBody:
        // Written by hand because the library would announce the true length. A reply of 900 bytes
        // is announced as 1000, and the connection closes after the 900.
        return WriteRawAndClose(
            "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(text::kReplyContentType) +
            "\r\nContent-Length: " + std::to_string(reply.size() + kMissingBytes) + "\r\n\r\n" +
            reply);
      case FaultAction::kGarbage:
        return Write(200, GarbageBytes(&core_->rng), text::kReplyContentType);
      case FaultAction::kEmpty:
        return Write(200, "", text::kReplyContentType);
      case FaultAction::kHttpError:
      case FaultAction::kReply:
        // The plan's own body wins; without one the real reply goes out under the plan's status.
        return WriteReply(plan_.status, plan_.body ? *plan_.body : reply);
      case FaultAction::kUtf16:
        return Write(200, ToUtf16WithBom(reply), text::kUtf16ContentType);
      case FaultAction::kNone:
      case FaultAction::kDelay:
        // kDelay needs nothing more here, since AfterTurn has already waited.
        break;
    }
    const auto& o = core_->options;
    // Padding, pacing and the time stamp share one writer that counts and sends plain bytes, so it
    // is skipped when replies go out as UTF-16.
    if (parsed_.kind == RequestKind::kVoucherRegister && !o.utf16 &&
        (o.register_bytes != 0 || o.register_vouchers != 0 || o.rate != 0 ||
         !o.last_byte_file.empty())) {
      return WriteRegister(std::move(reply));
    }
    WriteReply(200, std::move(reply));
  }

  // ---- A large Voucher Register, made as it is written.

  // One generated voucher, always of the same size, numbered n.
  static std::string FillerVoucher(uint64_t n) {
    // The number is padded to 12 digits, so 7 becomes "000000000007" and each voucher has the same
    // length while n stays below 10^12. WriteRegister relies on that when it multiplies the size
    // of voucher 0.
    char id[32];
    std::snprintf(id, sizeof id, "%012llu", static_cast<unsigned long long>(n));
    std::string v = "<TALLYMESSAGE><VOUCHER REMOTEID=\"fill-";
    v += id;
    v += "\" VCHTYPE=\"Sales\"><DATE>20250101</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME>"
         "<VOUCHERNUMBER>FILL-";
    v += id;
    v += "</VOUCHERNUMBER><NARRATION>";
    v.append(3500, 'n');  // about 3.8 KB a voucher, as in a real register
    v += "</NARRATION><ALLLEDGERENTRIES.LIST><LEDGERNAME>Cash</LEDGERNAME><AMOUNT>-1.00"
         "</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER></TALLYMESSAGE>\n";
    return v;
  }

  // Progress of one register reply, shared by its chain of write handlers. The body goes out as
  // head, generated vouchers, white space, tail.
  struct RegisterWrite {
    std::string head;       // the real reply up to its REQUESTDATA's start tag
    std::string tail;       // the rest of the real reply
    uint64_t vouchers = 0;  // generated vouchers to write
    uint64_t spaces = 0;    // then this much white space, to the exact size
    // Vouchers generated so far, and also the number given to the next one.
    uint64_t made = 0;
    bool headSent = false;
    bool tailSent = false;
    // Body bytes written, without the HTTP header; pacing is worked out from this.
    uint64_t sent = 0;
    std::chrono::steady_clock::time_point start;
    // The buffer being sent. It must not change until its write completes, so the next piece is
    // built from the completion handler.
    std::string piece;
  };

  void WriteRegister(std::string reply) {
    auto w = std::make_shared<RegisterWrite>();
    const std::string_view tag = "<REQUESTDATA>";
    size_t at = reply.find(tag);
    // 0 means the tag was not found: head is then empty, tail is the whole reply and nothing is
    // added, as there is no place to insert vouchers.
    at = at == std::string::npos ? 0 : at + tag.size();
    w->head = reply.substr(0, at);
    w->tail = reply.substr(at);
    const uint64_t real = reply.size();
    const uint64_t want = core_->options.register_bytes;
    const uint64_t size = FillerVoucher(0).size();
    uint64_t fill = 0;
    if (at != 0 && core_->options.register_vouchers != 0) {
      // A voucher count takes precedence over a byte size, and needs no white space to come out
      // exact.
      w->vouchers = core_->options.register_vouchers;
      fill = w->vouchers * size;
    } else {
      // Works out the padding up to the wanted size. A voucher is 3824 bytes, so a real reply of
      // 2000 bytes and a target of 10000 leave 8000 to fill: 2 vouchers (7648 bytes) and 352 line
      // feeds. A reply already at or over the target goes out unpadded and is not cut.
      fill = want > real && at != 0 ? want - real : 0;
      w->vouchers = fill / size;
      w->spaces = fill % size;
    }
    // Announced before the body exists, so NextRegisterPiece must write exactly this many bytes.
    const uint64_t total = real + fill;
    auto header = std::make_shared<std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(text::kReplyContentType) +
        "\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n");
    w->start = std::chrono::steady_clock::now();
    asio::async_write(stream_.socket(), asio::buffer(*header),
                      [self = shared_from_this(), header, w](beast::error_code ec, size_t) {
                        if (ec) {
                          self->GiveBackTurn();
                          return self->Drop();
                        }
                        self->NextRegisterPiece(w);
                      });
  }

  // Builds and sends one piece of about 256 KiB, then is called again when that write completes.
  // Memory use therefore depends on the piece and the real reply, not on the announced size.
  void NextRegisterPiece(const std::shared_ptr<RegisterWrite>& w) {
    constexpr size_t kPiece = size_t{256} << 10;
    w->piece.clear();
    if (!w->headSent) {
      w->piece += w->head;
      w->headSent = true;
    }
    while (w->piece.size() < kPiece && w->made < w->vouchers) w->piece += FillerVoucher(w->made++);
    // Reached only when all vouchers are made and the piece has room; if the last voucher filled
    // it, the white space and tail wait for the next call.
    if (w->made == w->vouchers && w->piece.size() < kPiece) {
      const uint64_t n = std::min<uint64_t>(w->spaces, kPiece);
      w->piece.append(n, '\n');
      w->spaces -= n;
      if (w->spaces == 0 && !w->tailSent) {
        w->piece += w->tail;
        w->tailSent = true;
      }
    }
    // Nothing was left to add, so the tail has already been written.
    if (w->piece.empty()) return FinishRegister();
    // At the rate asked for: this piece goes once the bytes before it have
    // had their time.
    const uint64_t rate = core_->options.rate;
    // The handler's copy of w keeps piece alive during the write.
    auto send = [self = shared_from_this(), w] {
      asio::async_write(self->stream_.socket(), asio::buffer(w->piece),
                        [self, w](beast::error_code ec, size_t n) {
                          if (ec) {
                            self->GiveBackTurn();
                            return self->Drop();
                          }
                          w->sent += n;
                          self->NextRegisterPiece(w);
                        });
    };
    // Zero means no pacing, and must leave before the division below.
    if (rate == 0) return send();
    // Counted from the start rather than from the last piece, so late timers do not add up. At
    // 1000000 bytes a second, after 262144 bytes the next piece is due 262144 microseconds after
    // the start; the first goes at once.
    const auto due = w->start + std::chrono::microseconds(w->sent * 1000000 / rate);
    timer_.expires_at(due);
    // The error is ignored on purpose of flow: if Drop cancelled the timer, the write fails on the
    // closed socket and its handler gives the turn back.
    timer_.async_wait([send](beast::error_code) { send(); });
  }

  void FinishRegister() {
    const std::string& file = core_->options.last_byte_file;
    if (!file.empty()) {
      // Read before the file is opened, so file access does not count. It marks when the last
      // write completed on this side, not when the client received it.
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      // Appends, so successive registers add lines; if the file cannot be opened the line is left
      // out and the reply is unaffected.
      if (std::FILE* f = std::fopen(file.c_str(), "a")) {
        std::fprintf(f, "last_byte %lld\n", static_cast<long long>(us));
        std::fclose(f);
      }
    }
    GiveBackTurn();
    Drop();
  }

  // A reply in the encoding the command line asks for.
  void WriteReply(int status, std::string reply) {
    if (core_->options.utf16) return Write(status, ToUtf16WithBom(reply), text::kUtf16ContentType);
    Write(status, std::move(reply), text::kReplyContentType);
  }

  void Write(int status, std::string body, std::string_view content_type) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), req_.version());
    res->set(http::field::content_type, content_type);
    // The client decides: if its request allows keep-alive, the handler below goes back to
    // ReadHeader instead of closing.
    res->keep_alive(req_.keep_alive());
    if (req_.method() == http::verb::head) {
      res->content_length(body.size());  // the length of what GET would send, no body
    } else {
      res->body() = std::move(body);
      // Sets Content-Length from the body, so it must follow the assignment.
      res->prepare_payload();
    }
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        // Given back before the next read, or an idle kept-alive client would
                        // block the queue.
                        self->GiveBackTurn();
                        if (ec || !res->keep_alive()) return self->Drop();
                        self->ReadHeader();
                      });
  }

  // Sends the bytes without HTTP framing of its own, then closes even if the client asked for
  // keep-alive, as closing is the only end the client can see.
  void WriteRawAndClose(std::string bytes) {
    auto data = std::make_shared<std::string>(std::move(bytes));
    asio::async_write(stream_.socket(), asio::buffer(*data),
                      [self = shared_from_this(), data](beast::error_code, size_t) {
                        self->GiveBackTurn();
                        self->Drop();
                      });
  }

  beast::tcp_stream stream_;
  // Must stay declared before timer_, which is initialised from core_->ioc after the constructor's
  // argument has been moved from.
  std::shared_ptr<SimServer::Core> core_;
  // Serves both the fault's delay and register pacing; the delay is over before a register starts.
  asio::steady_timer timer_;
  // Kept across requests, because a read may take in bytes that belong to the next one.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Kept until the reply is written: Write takes the version, method and keep-alive choice from
  // it.
  http::request<http::string_body> req_;
  TallyRequest parsed_;
  FaultPlan plan_;
  bool holds_turn_ = false;
};

// One connection to the control interface.
class ControlSession : public std::enable_shared_from_this<ControlSession> {
 public:
  ControlSession(tcp::socket socket, std::shared_ptr<SimServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}

  // Control sessions are not entered in Core::sessions, so refusing Tally connections leaves them
  // open.
  void Start() { Read(); }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleLimit);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              self->OnHeader();
                            });
  }

  void OnHeader() {
    stream_.expires_after(kReadLimit);
    if (WantsContinue(*parser_)) {
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                     parser_->get().version());
      http::async_write(stream_, *cont,
                        [self = shared_from_this(), cont](beast::error_code ec, size_t) {
                          if (ec) return self->Close();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->Close();
                       self->OnRequest();
                     });
  }

  void OnRequest() {
    auto req = parser_->release();
    // Handled at once, without a turn or a fault plan, so the control interface still answers
    // while Tally requests are queued or stalled.
    const ControlReply reply = core_->control.Handle(req.method_string(), req.target(), req.body());
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), req.version());
    res->set(http::field::content_type, "application/json");
    res->keep_alive(req.keep_alive());
    res->body() = reply.body + "\n";
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res](beast::error_code ec, size_t) {
                        if (ec || !res->keep_alive()) return self->Close();
                        self->Read();
                      });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<SimServer::Core> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// Also used to reopen the port after a refusal. Each step runs only if the one before succeeded,
// so ec keeps the first error. The host must be a numeric address; a name such as "localhost" is
// rejected by make_address.
bool SimServer::Core::OpenTally(std::string* error) {
  beast::error_code ec;
  const auto address = asio::ip::make_address(options.listen.host, ec);
  if (ec) {
    *error = "bad address " + options.listen.host + ": " + ec.message();
    return false;
  }
  const tcp::endpoint ep(address, options.listen.port);
  tally_acceptor.open(ep.protocol(), ec);
  if (!ec) tally_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) tally_acceptor.bind(ep, ec);
  if (!ec) tally_acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // A separate code keeps the original error for the message. Closing leaves is_open false, so
    // ApplyFaults can try again later.
    beast::error_code ignored;
    tally_acceptor.close(ignored);
    *error = "cannot listen on " + options.listen.host + ":" + std::to_string(options.listen.port) +
             ": " + ec.message();
    return false;
  }
  AcceptTally();
  return true;
}

void SimServer::Core::AcceptTally() {
  tally_acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    // A closed acceptor ends the loop; other accept errors fall through and the next accept is
    // started.
    if (ec == asio::error::operation_aborted || !self->tally_acceptor.is_open()) return;
    // No owner is stored: the handler of the session's first read keeps it alive.
    if (!ec) std::make_shared<TallySession>(std::move(s), self)->Start();
    self->AcceptTally();
  });
}

void SimServer::Core::AcceptControl() {
  control_acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !self->control_acceptor.is_open()) return;
    if (!ec) std::make_shared<ControlSession>(std::move(s), self)->Start();
    self->AcceptControl();
  });
}

void SimServer::Core::DropTallyConnections() {
  // For a stalled session this is normally the last reference, so its socket closes in the
  // destructor.
  stalled.clear();
  // Strong references are collected first because a destroyed session erases itself from the map,
  // which must not happen during the loop over it.
  std::vector<std::shared_ptr<TallySession>> live;
  for (auto& [ptr, weak] : sessions)
    if (auto s = weak.lock()) live.push_back(std::move(s));
  for (auto& s : live) s->Drop();
}

// Brings queue and port into line with the current settings. Returns an empty string, or the
// reason the port could not be reopened.
std::string SimServer::Core::ApplyFaults() {
  if (!faults.serialize) {
    // Whatever waited for its turn goes now.
    busy = false;
    while (!waiting.empty()) {
      auto fn = std::move(waiting.front());
      waiting.pop_front();
      // Posted, so that no reply runs inside this call. With busy false, the Release each of them
      // makes later has no effect.
      asio::post(ioc, std::move(fn));
    }
  }
  if (faults.refuse && tally_acceptor.is_open()) {
    beast::error_code ec;
    // With the listener closed, the system itself turns new connections away; the open ones are
    // dropped next.
    tally_acceptor.close(ec);
    DropTallyConnections();
  } else if (!faults.refuse && !tally_acceptor.is_open() && !stopped) {
    std::string error;
    if (!OpenTally(&error)) return error;
  }
  return {};
}

int SimServer::Core::ReleaseStalled() {
  // Taken out of the member first, so the list is empty before sessions are dropped. They are
  // destroyed when held goes out of scope, which is when a held turn passes on.
  auto held = std::move(stalled);
  stalled.clear();
  for (auto& s : held) s->Drop();
  return static_cast<int>(held.size());
}

// May run fn before returning, so the caller's state has to be complete. Waiting functions run in
// order of arrival.
void SimServer::Core::WaitTurn(std::function<void()> fn) {
  if (busy) {
    waiting.push_back(std::move(fn));
  } else {
    busy = true;
    fn();
  }
}

// When someone is waiting, busy stays true and the turn passes straight on, so a request arriving
// in between cannot overtake. The next function is posted because Release may be called from a
// session's destructor.
void SimServer::Core::Release() {
  if (!busy || stopped) return;
  if (waiting.empty()) {
    busy = false;
    return;
  }
  auto fn = std::move(waiting.front());
  waiting.pop_front();
  asio::post(ioc, std::move(fn));
}

SimServer::SimServer(asio::io_context& ioc, Engine* engine, const Options& options)
    : core_(std::make_shared<Core>(ioc, engine, options)) {}

// Core may outlive this object, as pending handlers still refer to it.
SimServer::~SimServer() { Stop(); }

bool SimServer::Start(std::string* error) {
  Core& c = *core_;
  ControlHooks hooks;
  // Core owns Control and Control gets these hooks, so a shared_ptr here would keep Core alive for
  // ever.
  std::weak_ptr<Core> weak = core_;
  hooks.faults_changed = [weak]() -> std::string {
    auto core = weak.lock();
    return core ? core->ApplyFaults() : std::string();
  };
  hooks.release_stalled = [weak] {
    auto core = weak.lock();
    return core ? core->ReleaseStalled() : 0;
  };
  hooks.data_path = c.options.data_path;
  // Done before AcceptControl, so no control request meets the empty hooks from the constructor.
  c.control = Control(c.engine, &c.faults, &c.log, std::move(hooks));

  if (c.options.control_enabled) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(c.options.control.host, ec);
    if (ec) {
      *error = "bad address " + c.options.control.host + ": " + ec.message();
      return false;
    }
    const tcp::endpoint ep(address, c.options.control.port);
    c.control_acceptor.open(ep.protocol(), ec);
    if (!ec) c.control_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) c.control_acceptor.bind(ep, ec);
    if (!ec) c.control_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = "cannot listen on " + c.options.control.host + ":" +
               std::to_string(c.options.control.port) + ": " + ec.message();
      return false;
    }
    c.AcceptControl();
  }
  // Starting with refuse set leaves Tally's port closed; ApplyFaults opens it once refuse is
  // turned off.
  if (!c.faults.refuse && !c.OpenTally(error)) return false;
  return true;
}

void SimServer::Stop() {
  Core& c = *core_;
  // The destructor calls Stop again after an explicit one.
  if (c.stopped) return;
  // Must come first: clearing the queue and dropping sessions can run destructors that call
  // Release, which would otherwise take entries from the queue while it is being cleared.
  c.stopped = true;
  beast::error_code ec;
  c.tally_acceptor.close(ec);
  c.control_acceptor.close(ec);
  c.waiting.clear();
  c.DropTallyConnections();
}

}  // namespace lr::sim
