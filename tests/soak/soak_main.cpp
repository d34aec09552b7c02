// The long reliability runs, too long for the test suite: run by scripts/soak
// inside a private network namespace, against the real relay. Each phase
// prints its figures; the run ends with status 1 when any phase saw a wrong
// or missing reply, a connection not closed by its limit, descriptors not
// given back, or the relay ending.
//
//   soak [LOAD_SECONDS [PHASE...]]     (default 60, every phase)
//
// Phases:
//   trickle  1,000 connections send their header a byte per second; each must
//            be closed by the 10 s read limit, while a normal client is
//            served meanwhile.
//   idle     1,000 kept-alive connections, each served once, then silent;
//            each must be closed at the 30 s idle limit, and the relay's
//            descriptors and memory come back.
//   load     256 clients for LOAD_SECONDS mixing every kind of request
//            (masters imports against a Tally stand-in, refusals, routing
//            replies), every reply checked; the relay's memory sampled.
//   wrk      wrk with 192 connections for LOAD_SECONDS on the same mix (its
//            Lua script), next to 64 verdict-checking clients.
//   bodies   a chunked body streamed past the 64 MiB body cap, and a body of
//            exactly the cap.
//   faults   tally-sim with one fault switched on per request, every fault at
//            every stage, 1,000 requests; each verdict checked, the relay's
//            memory compared before and after. Then a Tally that stalls at the
//            confirmation: the reply is lost at the 10 s write limit, and the
//            sync still ends once Tally answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "e2e/client.h"
#include "e2e/harness.h"
#include "gateway/texts.h"

namespace lr::test {
namespace {

using Clock = std::chrono::steady_clock;

// Fractional seconds, so that phases can print them and hold close times against windows such as
// 9.5 to 12.5.
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Failed checks over all phases; main turns it into the exit status. A plain int will do because
// Expect is called on the main thread alone: the worker threads leave their results in variables
// that are read after the join.
int failures = 0;

// Counts and prints a failed check but does not stop, so the later checks and phases still run and
// report. A check that holds prints nothing.
void Expect(bool ok, const std::string& what) {
  if (!ok) {
    ++failures;
    std::printf("  FAILED: %s\n", what.c_str());
  }
}

// A Tally stand-in for the masters imports: answers every request with an
// accepted import and closes. One short thread per connection.
class StandInTally {
 public:
  // The socket is bound and listening before the accept thread starts, so a connection made right
  // after construction waits in the backlog instead of being refused. Without the port the masters
  // imports of the mix could not succeed, so a failure here ends the whole run.
  StandInTally() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the bind succeed while connections of a run just ended still linger in
    // TIME_WAIT on the port.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // PhaseFaults waits for tally-sim on this same port, so the two cannot be up together; main
    // destroys this object before that phase.
    addr.sin_port = htons(2000);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1024) != 0) {
      std::printf("cannot listen on 127.0.0.1:2000\n");
      std::exit(1);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  // The order matters: stop_ is set before the shutdown wakes the poll, so the loop sees it and
  // ends, and the descriptor is closed after the join, so Loop cannot poll or accept on a number
  // that has been given to something else.
  ~StandInTally() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Connections that went through Serve, including one that ended before its request was complete.
  uint64_t served() const { return served_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 200 ms timeout bounds how long the loop can go without looking at stop_ when nobody
      // connects.
      if (::poll(&p, 1, 200) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Each connection gets its own thread so that a slow one does not hold up the next accept.
      // The threads are detached: nothing joins them, and the destructor waits for Loop alone.
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  // Reads one request up to its announced length, then sends the same accepted import whatever was
  // asked. The body has to be read first: closing a socket with unread bytes can reset the
  // connection and lose the reply.
  void Serve(int c) {
    std::string in;
    char buf[65536];
    // npos means that the end of the header has not been seen, so the total length is still
    // unknown.
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      pollfd p{c, POLLIN, 0};
      // Ten seconds of silence, or the peer closing, ends the reading; the reply is then sent all
      // the same.
      if (::poll(&p, 1, 10000) <= 0) break;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        // The total is the header, its four-byte blank-line ending and the body. With the ending
        // found at offset 120 and "Content-Length: 50", need is 120 + 4 + 50 = 174. The 16 skips
        // the header name, colon and space, which must be spelled just so; without a match the
        // body counts as empty.
        const size_t cl = in.find("Content-Length: ");
        need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16)));
      }
    }
    // One created and no errors: the relay reports this as the empty error with status 0 that Mix
    // expects of a masters import.
    const std::string body =
        "<ENVELOPE><HEADER><VERSION>1</VERSION><STATUS>1</STATUS></HEADER><BODY><DATA>"
        "<IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS></IMPORTRESULT></DATA></BODY>"
        "</ENVELOPE>";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
    // Atomic because many Serve threads may end at the same moment.
    ++served_;
  }
  int fd_ = -1;
  // Written by the destructor's thread and read by Loop, hence atomic.
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> served_{0};
  std::thread thread_;
};

// Builds a complete HTTP/1.1 request with no Connection header, so the connection is kept alive by
// default, which RunClients and PhaseIdle rely on. An empty key leaves the Authorization header
// out altogether.
std::string Post(std::string_view target, std::string_view body, std::string_view key) {
  std::string req = "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  if (!key.empty()) req += "Authorization: " + std::string(key) + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return req;
}

// One request as raw bytes with the reply it must get. RunClients compares status and body
// exactly; the name merely labels the first mismatch.
struct Exchange {
  const char* name;
  std::string request;
  int status;
  std::string body;
};

// Every kind of request the relay answers without a voucher sync.
std::vector<Exchange> Mix() {
  // Refusals of a request's content come back as HTTP 200 with the reason in the JSON; a wrong
  // path or method shows in the HTTP status instead. "soak-key" has to be the key main starts the
  // relay with, or the entries that use it would turn into "unauthorized".
  return {
      {"unauthorized", Post("/", "null", "wrong"), 200, R"({"error":"unauthorized","status":0})"},
      {"invalid json", Post("/", "{\"a\":", "soak-key"), 200,
       R"({"error":"invalid json: unexpected end of JSON input","status":0})"},
      {"missing field", Post("/", R"({"voucher_number":"1"})", "soak-key"), 200,
       R"({"error":"uuid is required","status":0})"},
      {"masters import", Post("/", R"({"push_masters_xml":"<ENVELOPE/>"})", "soak-key"), 200,
       R"({"error":"","status":0})"},
      {"other path", Post("/x", "null", "soak-key"), 404, "404 page not found\n"},
      {"options", "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n", 200, ""},
      {"get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 405, ""},
  };
}

// Clients that go through the mix until the deadline, checking each reply.
struct LoadResult {
  // Counts correct replies only; a wrong or missing one goes to wrong instead, so the two add up
  // to the requests tried.
  std::atomic<uint64_t> replies{0};
  std::atomic<uint64_t> wrong{0};
  // Guards first_wrong while clients run. The phases read the string without the lock, after
  // RunClients has joined its threads.
  std::mutex mu;
  std::string first_wrong;
};

// Runs the clients and returns when all have ended. The deadline is looked at between requests, so
// a client waiting for a reply can overrun it by up to that reply's 20 s limit.
void RunClients(int clients, Clock::time_point until, LoadResult& res) {
  const std::vector<Exchange> mix = Mix();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Conn conn(14999);
      for (size_t round = 0; Clock::now() < until; ++round) {
        // Each client starts one entry further on, so all seven kinds are in flight from the first
        // moment. Client 3 begins with entry 3, the masters import, and client 9 with 9 % 7 = 2,
        // the missing field.
        const Exchange& e = mix[(static_cast<size_t>(c) + round) % mix.size()];
        HttpReply r;
        if (conn.Send(e.request)) r = conn.ReadReply(std::chrono::seconds(20));
        if (!r.ok || r.status != e.status || r.body != e.body) {
          ++res.wrong;
          std::lock_guard<std::mutex> lock(res.mu);
          if (res.first_wrong.empty()) {
            res.first_wrong = std::string(e.name) + ": " + std::to_string(r.status) + " " + r.body;
          }
          // A new connection, because a late or half-read reply left in the old one would be taken
          // for the answer to the next request and make that one wrong too.
          conn = Conn(14999);
          continue;
        }
        ++res.replies;
        const auto close = r.headers.find("connection");
        // The relay has announced that it will close, so the next request needs a fresh
        // connection; sent on the old one it would be counted as a missing reply.
        if (close != r.headers.end() && close->second == "close") conn = Conn(14999);
      }
    });
  }
  // The threads hold references to mix and res, so they must end before this function returns.
  for (auto& t : threads) t.join();
}

// Polls n connections until each is closed by the server or the deadline;
// returns each one's close time after start (negative when still open).
std::vector<double> WatchClosures(std::vector<Conn>& conns, Clock::time_point start,
                                  Clock::time_point deadline, const std::string& trickle) {
  // Same order as conns; -1 marks a connection still open and stays there if the deadline passes
  // first.
  std::vector<double> closed(conns.size(), -1);
  size_t open = conns.size();
  size_t next_byte = 0;
  auto next_send = Clock::now() + std::chrono::seconds(1);
  while (open > 0 && Clock::now() < deadline) {
    if (!trickle.empty() && Clock::now() >= next_send) {
      // Every open connection gets the same single byte in a round, and the text starts over when
      // it runs out. An empty trickle sends nothing, which is what the idle phase needs.
      const std::string_view one(trickle.data() + (next_byte++ % trickle.size()), 1);
      for (size_t i = 0; i < conns.size(); ++i) {
        // The result is ignored on purpose of the count: a connection the relay has closed is
        // noticed by the reading below, which also records its time.
        if (closed[i] < 0) conns[i].Send(one);
      }
      // Steps from the planned time, not from now, so a slow pass over 1,000 connections does not
      // stretch the rate of one byte per second.
      next_send += std::chrono::seconds(1);
    }
    for (size_t i = 0; i < conns.size(); ++i) {
      // Readable is a cheap first filter, as it holds for waiting data as well as for a close.
      // WaitClosed then settles which it is; if the connection is not closed it stays open here
      // and is tried again on the next pass.
      if (closed[i] >= 0 || !conns[i].Readable()) continue;
      if (conns[i].WaitClosed(std::chrono::milliseconds(50))) {
        closed[i] = Seconds(Clock::now() - start);
        // Gives back this side's descriptor at once; the open count lets the loop end as soon as
        // the last connection is gone.
        conns[i].Close();
        --open;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return closed;
}

// Summarises close times, leaving out the negative ones of connections still open, so "990 of
// 1000" means ten never closed. For an even count the median is the upper of the middle two: of
// four times, the third.
void Spread(const char* what, const std::vector<double>& t) {
  std::vector<double> s;
  for (const double x : t) {
    if (x >= 0) s.push_back(x);
  }
  std::sort(s.begin(), s.end());
  if (s.empty()) {
    std::printf("  %s: none\n", what);
    return;
  }
  std::printf("  %s: %zu of %zu, first %.2f s, median %.2f s, last %.2f s\n", what, s.size(),
              t.size(), s.front(), s[s.size() / 2], s.back());
}

void PhaseTrickle(const Child& relay, int n) {
  std::printf("== trickle: %d connections sending their header a byte per second\n", n);
  // Taken before the first connection is opened, as the baseline for the check at the end of the
  // phase.
  const int fds0 = SettledFds(relay.pid());
  std::vector<Conn> conns;
  // One start for all connections, taken before the first connect. A connection opened 1 s later
  // and cut after its own 10 s therefore shows as 11.0, which is why the window below reaches
  // further above 10 than below it.
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) conns.emplace_back(14999);
  Expect(std::all_of(conns.begin(), conns.end(), [](const Conn& c) { return c.ok(); }),
         "every trickling connection was accepted");

  // A normal client, served meanwhile.
  std::atomic<bool> stop{false};
  // Written by the normal client's thread alone and read after its join, so neither this nor wrong
  // needs a lock.
  std::vector<double> latencies;
  int wrong = 0;
  std::thread normal([&] {
    while (!stop) {
      const auto t0 = Clock::now();
      const HttpReply r = PostRelay("null", "soak-key");
      latencies.push_back(Seconds(Clock::now() - t0));
      // JSON null under the right key passes authorization and decoding and is refused for its
      // first missing field, so this exact text shows that the request was really handled, without
      // any voucher being involved.
      if (r.body != R"({"error":"voucher_number is required","status":0})") ++wrong;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // The text holds no blank line, and repeating it does not make one, so the header stays
  // unfinished however long it trickles. At a byte per second the 10 s limit falls within the
  // request line.
  const std::vector<double> closed =
      WatchClosures(conns, start, start + std::chrono::seconds(25), "POST / HTTP/1.1\r\nX-Slow: ");
  // The watch has ended, so the normal client's figures cover the whole time the slow connections
  // were held. Joining comes before latencies is sorted and read.
  stop = true;
  normal.join();
  Spread("closed by the relay", closed);
  // A connection still open carries -1 and so falls outside the window like one closed too early;
  // both make the count fall short.
  const size_t in_window = static_cast<size_t>(
      std::count_if(closed.begin(), closed.end(), [](double t) { return t >= 9.5 && t <= 12.5; }));
  Expect(in_window == closed.size(), "every trickling connection closed at the 10 s read limit (" +
                                         std::to_string(in_window) + " of " +
                                         std::to_string(closed.size()) + ")");
  std::sort(latencies.begin(), latencies.end());
  std::printf("  normal client: %zu requests, %d wrong, latency median %.1f ms, max %.1f ms\n",
              latencies.size(), wrong,
              latencies.empty() ? 0 : latencies[latencies.size() / 2] * 1e3,
              latencies.empty() ? 0 : latencies.back() * 1e3);
  // The second condition keeps a client that made no request from passing with zero wrong replies.
  Expect(wrong == 0 && !latencies.empty(), "the normal client was served correctly meanwhile");
  const int fds1 = SettledFds(relay.pid());
  std::printf("  relay descriptors: %d before, %d after\n", fds0, fds1);
  Expect(fds1 <= fds0, "descriptors back to where they were");
}

// Opens and serves the connections one by one and keeps them all, then waits in silence for the
// relay to close them.
void PhaseIdle(const Child& relay, int n) {
  std::printf("== idle: %d kept-alive connections served once, then silent\n", n);
  const int fds0 = SettledFds(relay.pid());
  const long rss0 = ResidentKb(relay.pid());
  std::vector<Conn> conns;
  int wrong = 0;
  for (int i = 0; i < n; ++i) {
    conns.emplace_back(14999);
    if (!conns.back().Send(Post("/", "null", "soak-key")) ||
        conns.back().ReadReply().body != R"({"error":"voucher_number is required","status":0})") {
      ++wrong;
    }
  }
  // Connections served earlier have been idle longer and close sooner on this clock: one that went
  // quiet 4 s before this point reaches 30 s at 26. The lower bound of 25 below thus allows about
  // 5 s for serving them all.
  const auto start = Clock::now();  // the last of them went idle now
  Expect(wrong == 0, "every idle connection was served once (" + std::to_string(wrong) + " not)");
  // Measured while all the connections are still held, to show what they cost the relay. The
  // memory figures of this phase are printed for the reader; the check at its end is on
  // descriptors.
  const int fds_held = CountFds(relay.pid());
  const long rss_held = ResidentKb(relay.pid());
  const std::vector<double> closed =
      WatchClosures(conns, start, start + std::chrono::seconds(45), "");
  Spread("closed by the relay (seconds after the last went idle)", closed);
  const size_t in_window = static_cast<size_t>(
      std::count_if(closed.begin(), closed.end(), [](double t) { return t >= 25.0 && t <= 32.0; }));
  Expect(in_window == closed.size(), "every idle connection closed at the 30 s idle limit (" +
                                         std::to_string(in_window) + " of " +
                                         std::to_string(closed.size()) + ")");
  const int fds1 = SettledFds(relay.pid());
  const long rss1 = ResidentKb(relay.pid());
  std::printf("  relay descriptors: %d before, %d while held, %d after\n", fds0, fds_held, fds1);
  std::printf("  relay resident memory: %ld kB before, %ld kB while held, %ld kB after\n", rss0,
              rss_held, rss1);
  Expect(fds1 <= fds0, "descriptors back to where they were");
}

// Runs the mix while a second thread samples the relay's memory. The memory figures are printed,
// not checked; what can fail here is the replies.
void PhaseLoad(const Child& relay, int clients, int seconds) {
  std::printf("== load: %d clients for %d s, every reply checked\n", clients, seconds);
  LoadResult res;
  // Filled by the sampler alone and read after its join.
  std::vector<long> rss;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      rss.push_back(ResidentKb(relay.pid()));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  const auto start = Clock::now();
  RunClients(clients, start + std::chrono::seconds(seconds), res);
  // The real duration, as clients may overrun the deadline; dividing by the nominal seconds would
  // overstate the rate.
  const double took = Seconds(Clock::now() - start);
  sampling = false;
  sampler.join();
  std::printf("  %llu replies (%.0f a second), %llu wrong or missing%s%s\n",
              static_cast<unsigned long long>(res.replies.load()), res.replies / took,
              static_cast<unsigned long long>(res.wrong.load()),
              res.first_wrong.empty() ? "" : ", first: ", res.first_wrong.c_str());
  // With fewer than four samples the quarter index would be 0, the same as the first, so no memory
  // line is printed. With 60 samples the quarter is rss[15].
  if (rss.size() >= 4) {
    const size_t q = rss.size() / 4;
    std::printf(
        "  relay resident memory: %ld kB at 1 s, %ld kB at a quarter, %ld kB at the end, "
        "peak %ld kB\n",
        rss.front(), rss[q], rss.back(), *std::max_element(rss.begin(), rss.end()));
  }
  Expect(res.wrong == 0, "no wrong or missing reply under load");
}

// wrk supplies the pressure and its own figures are just printed; the 64 clients of RunClients,
// running at the same time, judge the replies.
void PhaseWrk(const Child& relay, int seconds) {
  std::printf("== wrk: 192 connections for %d s, next to 64 verdict-checking clients\n", seconds);
  const std::string script = std::string(LR_SOURCE_DIR) + "/tests/soak/mix.lua";
  // The process id keeps the output files of two runs apart.
  const std::string out = "/tmp/lr-soak-wrk-" + std::to_string(::getpid()) + ".txt";
  const std::string cmd = "wrk -t2 -c192 -d" + std::to_string(seconds) + "s --timeout 20s -s " +
                          script + " http://127.0.0.1:14999/ > " + out + " 2>&1";
  LoadResult res;
  const auto start = Clock::now();
  // On a thread of its own because std::system blocks until wrk is done.
  std::thread checker([&] { RunClients(64, start + std::chrono::seconds(seconds), res); });
  // Nonzero when the shell cannot find wrk or wrk itself reports failure. Its error text went to
  // the same file and is printed below with the "wrk| " prefix.
  const int rc = std::system(cmd.c_str());
  checker.join();
  const long rss = ResidentKb(relay.pid());
  std::FILE* f = std::fopen(out.c_str(), "r");
  char line[512];
  while (f && std::fgets(line, sizeof line, f)) std::printf("  wrk| %s", line);
  if (f) std::fclose(f);
  ::unlink(out.c_str());
  std::printf("  verdict clients: %llu replies, %llu wrong or missing%s%s\n",
              static_cast<unsigned long long>(res.replies.load()),
              static_cast<unsigned long long>(res.wrong.load()),
              res.first_wrong.empty() ? "" : ", first: ", res.first_wrong.c_str());
  std::printf("  relay resident memory at the end: %ld kB\n", rss);
  Expect(rc == 0, "wrk ran");
  Expect(res.wrong == 0, "no wrong or missing reply next to wrk");
}

// ---- Bodies at the cap.

void PhaseBodies(Child& relay) {
  std::printf("== bodies: a chunked body streamed past the 64 MiB cap, one of exactly the cap\n");
  // 64 × 1,048,576 = 67,108,864 bytes, counted on the body without its chunk framing.
  constexpr uint64_t kBodyCap = 64ull << 20;
  // A chunked body that grows past the cap is cut off as it comes.
  {
    Conn conn(14999);
    conn.Send(
        "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: soak-key\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    // One chunk of 1 MiB: its size in hex, the data and the closing line end. The zero-length
    // chunk that would end the body is not sent at all, so a reply can come only from the relay
    // giving up on the body.
    const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    // Stop sending once the reply is there, so that it is not lost to a
    // reset of a connection still being written to.
    const auto t0 = Clock::now();
    uint64_t sent = 0;
    // sent counts payload, without the framing. The bound of twice the cap ends the loop after 129
    // chunks at most if no reply ever shows up.
    for (; sent <= 2 * kBodyCap && !conn.Readable(); sent += 0x100000) {
      if (!conn.Send(chunk)) break;
    }
    const HttpReply r = conn.ReadReply();
    std::printf("  chunked: %llu MiB sent, reply %d %s after %.2f s\n",
                static_cast<unsigned long long>(sent >> 20), r.status, r.body.c_str(),
                Seconds(Clock::now() - t0));
    // An unreadable body is a plain-text HTTP 400, unlike the JSON verdicts that readable requests
    // get.
    Expect(r.ok && r.status == 400 && r.body == "Unable to read body\n",
           "a chunked body past the cap is unreadable");
  }
  // A body of exactly the cap is read and decoded.
  {
    const std::string prefix = R"({"uuid":"u","x":")";
    const std::string suffix = R"("})";
    // The filler makes up the difference: the prefix is 17 bytes and the suffix 2, so 67,108,845
    // letters bring the body to exactly 67,108,864.
    const std::string body =
        prefix + std::string(kBodyCap - prefix.size() - suffix.size(), 'b') + suffix;
    const auto t0 = Clock::now();
    const HttpReply r = PostRelay(body, "soak-key");
    std::printf("  exactly the cap: %s after %.2f s\n", r.body.c_str(), Seconds(Clock::now() - t0));
    // This refusal can be reached only after the whole JSON has been decoded; a body cut short
    // would give "invalid json" instead.
    Expect(r.body == R"({"error":"voucher_number is required","status":0})",
           "a body of exactly the cap is decoded");
  }
  std::printf("  relay resident memory: %ld kB\n", ResidentKb(relay.pid()));
  Expect(!relay.Wait(std::chrono::milliseconds(0)).has_value(), "the relay lives on");
}

// ---- Faults.

constexpr std::string_view kBooks = R"({
  "active_company": "Test Co",
  "companies": [
    {"name": "Test Co",
     "groups": [
       {"name": "Current Assets", "parent": "Primary", "reserved": true},
       {"name": "Current Liabilities", "parent": "Primary", "reserved": true},
       {"name": "Sundry Debtors", "parent": "Current Assets", "reserved": true},
       {"name": "Duties & Taxes", "parent": "Current Liabilities", "reserved": true},
       {"name": "Sales Accounts", "parent": "Primary", "reserved": true}],
     "voucher_types": [{"name": "Sales", "parent": "Sales", "reserved": true}],
     "ledgers": [
       {"name": "Acme Traders", "parent": "Sundry Debtors"},
       {"name": "Sales Account", "parent": "Sales Accounts"},
       {"name": "Output GST", "parent": "Duties & Taxes"}]}]
})";

// Builds a voucher sync whose uuid is also the voucher's REMOTEID. Both arguments go into XML and
// JSON unescaped, so they must be free of quotes, backslashes and markup; the callers pass
// letters, digits and dashes.
std::string SaleRequest(const std::string& uuid, const std::string& number) {
  // The XML ends up inside a JSON string, so its quotes are written to arrive as \" there. The
  // entries balance, -1180 + 1000 + 180 = 0, and their three ledgers are those in kBooks.
  const std::string voucher =
      "<VOUCHER REMOTEID=\\\"" + uuid +
      "\\\" VCHTYPE=\\\"Sales\\\" ACTION=\\\"Create\\\"><DATE>20250415</DATE>"
      "<VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>" +
      number +
      "</VOUCHERNUMBER><PARTYLEDGERNAME>Acme Traders</PARTYLEDGERNAME>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Acme Traders</LEDGERNAME><ISDEEMEDPOSITIVE>Yes"
      "</ISDEEMEDPOSITIVE><AMOUNT>-1180.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Sales Account</LEDGERNAME><ISDEEMEDPOSITIVE>No"
      "</ISDEEMEDPOSITIVE><AMOUNT>1000.00</AMOUNT></ALLLEDGERENTRIES.LIST>"
      "<ALLLEDGERENTRIES.LIST><LEDGERNAME>Output GST</LEDGERNAME><ISDEEMEDPOSITIVE>No"
      "</ISDEEMEDPOSITIVE><AMOUNT>180.00</AMOUNT></ALLLEDGERENTRIES.LIST></VOUCHER>";
  // The company named here must be the one in kBooks and the one in the JSON field below.
  const std::string push =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data"
      "</TYPE><ID>Vouchers</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Test Co"
      "</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE>" +
      voucher + "</TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  return R"({"voucher_number":")" + number + R"(","uuid":")" + uuid +
         R"(","date":"20250415","voucher_type":"Sales","company_name":"Test Co","push_xml":")" +
         push + "\"}";
}

// Sends one request to tally-sim's control port, 2001, and returns the reply's body. The HTTP
// status is not looked at.
std::string Control(std::string_view method, std::string_view target, std::string_view body) {
  const std::string req = std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + std::string(body);
  return ParseReply(RawExchange(2001, req)).body;
}

// Escapes quotes and backslashes, which is enough for error texts without control characters; a
// line break would pass through unchanged. The text say "hi" becomes say \"hi\".
std::string JsonString(std::string_view s) {
  std::string out;
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Posts one request at a time, each with one fault at one stage, and judges the relay's verdict by
// the fault's row in the table. It needs port 2000 free for tally-sim.
void PhaseFaults(const Child& relay, int requests) {
  std::printf("== faults: %d requests to a Tally with one fault switched on each\n", requests);
  namespace gt = gateway_texts;
  const std::string books = "/tmp/lr-soak-books-" + std::to_string(::getpid()) + ".json";
  std::FILE* f = std::fopen(books.c_str(), "w");
  std::fwrite(kBooks.data(), 1, kBooks.size(), f);
  std::fclose(f);
  Child sim = Child::Start({BuildPath("tally-sim"), "--data", books, "--quiet", "--seed", "7"});
  // Port 2000 is the one the relay calls as Tally, 2001 the one Control uses.
  Expect(WaitForPort(2000) && WaitForPort(2001), "tally-sim started");

  const std::string closed = Format(gt::kRequestFailed, {gt::kEOF});
  const char* stages[] = {"voucher_type_check", "duplicate_check", "import_vouchers",
                          "voucher_register", "import_masters"};
  // The loop below tries the fields in order: exact if given, else prefix, else success. A row
  // with none of them is held just to the shape of a reply, a body that begins with the error
  // field, so either verdict passes.
  struct Fault {
    const char* action;
    std::string exact;   // the exact error; empty: see prefix / success
    std::string prefix;  // the error starts with this
    bool success;        // the stage is not harmed
  } faults[] = {
      {"close", closed, "", false},
      {"empty", std::string(gt::kEOF), "", false},
      {"short_body", std::string(gt::kUnexpectedEOF), "", false},
      {"raw_garbage", "", std::string(gt::kPostPrefix) + std::string(gt::kMalformedReply), false},
      {"garbage", "", "", false},
      {"http_error", "", "", true},
      {"utf16", "", "", true},
  };
  const std::string masters =
      R"({"push_masters_xml":"<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data</TYPE><ID>All Masters</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Test Co</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE><LEDGER NAME=\"Cash\" ACTION=\"Create\"><NAME>Cash</NAME><PARENT>Sundry Debtors</PARENT></LEDGER></TALLYMESSAGE></DATA></BODY></ENVELOPE>"})";

  // Warm up without faults, then take the baseline.
  for (int i = 0; i < 20; ++i)
    PostRelay(SaleRequest("w-" + std::to_string(i), "W-" + std::to_string(i)), "soak-key");
  // Measured after the warm-up because the first requests leave behind buffers and heap that the
  // process keeps; counted from a cold start, that would look like growth.
  const long rss0 = ResidentKb(relay.pid());
  const int fds0 = SettledFds(relay.pid());
  std::map<std::string, std::map<std::string, int>> seen;  // "stage/fault" -> verdict -> count
  int wrong = 0;
  std::string first_wrong;
  std::vector<long> rss_series;
  for (int i = 0; i < requests; ++i) {
    if (i % 250 == 0) rss_series.push_back(ResidentKb(relay.pid()));
    // The stage changes with each request and the fault every fifth, so 35 requests cover all
    // pairs: request 37 has stage 37 % 5 = 2, import_vouchers, and fault 37 / 5 % 7 = 0, close. A
    // run of fewer than 35 leaves pairs out.
    const char* stage = stages[i % 5];
    const Fault& fault = faults[(i / 5) % 7];
    // Control returns after tally-sim has replied, so the rule is in place before the relay is
    // given the request.
    Control("PUT", "/faults",
            std::string(R"({"rules":[{"action":")") + fault.action + R"(","kind":")" + stage +
                R"("}]})");
    const bool is_masters = std::string(stage) == "import_masters";
    const HttpReply r = PostRelay(
        // Fifty vouchers that replace themselves: the books, and with them
        // the registers the relay reads, stay the same size however long the
        // phase runs, so the memory check sees the relay alone.
        is_masters ? masters
                   : SaleRequest("s-" + std::to_string(i % 50), "S-" + std::to_string(i % 50)),
        "soak-key");
    // Success differs by kind: a masters import reports status 0 with an empty error, a confirmed
    // voucher status 1.
    const std::string want_success =
        is_masters ? R"({"error":"","status":0})" : R"({"error":"","status":1})";
    // A failing Tally must still give HTTP 200, with the failure told in the JSON.
    bool ok = r.ok && r.status == 200;
    if (ok && !fault.exact.empty()) {
      ok = r.body == R"({"error":")" + JsonString(fault.exact) + R"(","status":0})";
    } else if (ok && !fault.prefix.empty()) {
      // rfind with position 0 compares at the start only. The closing quote is left out of the
      // pattern because the rest of the error may vary.
      ok = r.body.rfind(R"({"error":")" + JsonString(fault.prefix), 0) == 0;
    } else if (ok && fault.success) {
      ok = r.body == want_success;
    } else if (ok) {
      ok = r.body.size() > 2 && r.body.rfind("{\"error\":", 0) == 0;
    }
    const std::string key = std::string(stage) + " / " + fault.action;
    // Cut to 90 characters to keep the printed table readable; errors that differ only further on
    // are counted together.
    const std::string verdict = r.body == want_success ? "success" : r.body.substr(0, 90);
    ++seen[key][verdict];
    if (!ok) {
      ++wrong;
      if (first_wrong.empty()) first_wrong = key + ": " + r.body;
    }
  }
  // The fault of the last request would otherwise stay in force for what follows.
  Control("DELETE", "/faults", "");
  const long rss1 = ResidentKb(relay.pid());
  const int fds1 = SettledFds(relay.pid());
  for (const auto& [key, verdicts] : seen) {
    for (const auto& [v, n] : verdicts)
      std::printf("  %-34s %4d x %s\n", key.c_str(), n, v.c_str());
  }
  std::printf("  relay resident memory every 250 requests (kB):");
  for (const long kb : rss_series) std::printf(" %ld", kb);
  std::printf("\n");
  std::printf("  %d wrong%s%s\n", wrong,
              first_wrong.empty() ? "" : ", first: ", first_wrong.c_str());
  std::printf(
      "  relay resident memory: %ld kB before, %ld kB after; descriptors %d before, %d "
      "after\n",
      rss0, rss1, fds0, fds1);
  Expect(wrong == 0, "every faulted request got its verdict");
  Expect(fds1 <= fds0, "descriptors back to where they were");
  // Allows 8 MiB over the baseline for heap the process keeps: from 20,000 kB, up to 28,192 kB
  // passes.
  Expect(rss1 <= rss0 + 8 * 1024, "resident memory back near its baseline");

  // A Tally that never answers the confirmation: the reply is lost at the
  // write limit, and the sync finishes once Tally lets go.
  Control("PUT", "/faults", R"({"rules":[{"action":"stall","kind":"voucher_register"}]})");
  const auto t0 = Clock::now();
  // Waits for the relay to close the connection, for at most 20 s, twice the write limit, so a
  // close that comes late is told apart from one on time.
  const std::string raw = RawExchangeUntilClose(
      14999,
      "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: soak-key\r\nContent-Length: " +
          std::to_string(SaleRequest("stall-1", "STALL-1").size()) + "\r\n\r\n" +
          SaleRequest("stall-1", "STALL-1"),
      std::chrono::seconds(20));
  const double lost_at = Seconds(Clock::now() - t0);
  std::printf("  stalled confirmation: connection closed after %.2f s with %zu bytes of reply\n",
              lost_at, raw.size());
  // Not even a status line may arrive. The lower bound matters as well: an earlier close would
  // mean that something other than the write limit ended the connection.
  Expect(raw.empty() && lost_at >= 9.5 && lost_at <= 12, "the reply is lost at the write limit");
  // The held confirmation is let go first, so the stalled sync can end, and the rule is removed
  // before the voucher is posted again, whose own confirmation would otherwise stall too.
  Control("POST", "/stalled/release", "");
  Control("DELETE", "/faults", "");
  // The stalled sync had already imported its voucher; a second sync of it
  // is the caller's own edit and confirms.
  const HttpReply again = PostRelay(SaleRequest("stall-1", "STALL-1"), "soak-key");
  std::printf("  the same voucher posted again: %s\n", again.body.c_str());
  Expect(again.body == R"({"error":"","status":1})", "the stalled voucher is in Tally");
  // tally-sim is ended and waited for before its books file is removed.
  sim.Signal(SIGTERM);
  sim.Wait();
  std::remove(books.c_str());
}

}  // namespace
}  // namespace lr::test

int main(int argc, char** argv) {
  using namespace lr::test;
  // The first argument is read as the seconds, so phases can be named only after it: "soak 30 idle
  // load" runs those two, while text that is not a number counts as 0.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  // Further arguments name the phases to run (all when none is named).
  auto run = [&](std::string_view phase) {
    if (argc <= 2) return true;
    for (int i = 2; i < argc; ++i) {
      if (phase == argv[i]) return true;
    }
    return false;
  };
  // Done before the relay starts: this process holds 1,000 connections in a phase, and a child
  // process inherits the raised limit for its own end of them.
  std::printf("open-file limit raised to %llu\n", static_cast<unsigned long long>(RaiseFdLimit()));
  // Held by pointer so that it can be destroyed midway, before the faults phase. It is listening
  // before the relay starts.
  auto tally = std::make_unique<StandInTally>();
  Child relay = StartRelay("soak-key");
  std::printf("relay pid %d: %d descriptors, %ld kB resident at start\n", relay.pid(),
              SettledFds(relay.pid()), ResidentKb(relay.pid()));
  if (run("trickle")) PhaseTrickle(relay, 1000);
  if (run("idle")) PhaseIdle(relay, 1000);
  if (run("load")) PhaseLoad(relay, 256, seconds);
  if (run("wrk")) PhaseWrk(relay, seconds);
  if (run("bodies")) PhaseBodies(relay);
  std::printf("Tally stand-in served %llu imports\n",
              static_cast<unsigned long long>(tally->served()));
  // Frees port 2000 for tally-sim, and comes after the line above, which still reads the served
  // count.
  tally.reset();
  if (run("faults")) {
    // The environment can shorten or lengthen the faults phase; the default of 1,000 goes through
    // the 35 pairs 28 times and begins another round.
    const char* n = std::getenv("LR_SOAK_FAULTED_REQUESTS");
    PhaseFaults(relay, n ? std::atoi(n) : 1000);
  }
  // A wait of zero just asks whether the relay has ended; no value means it is still running.
  // Checked last, so that it covers whichever phases ran.
  Expect(!relay.Wait(std::chrono::milliseconds(0)).has_value(), "the relay is still running");
  // Read after all phases, so one look covers the log of the whole run.
  const std::string err = relay.Stderr();
  Expect(
      err.find("Sanitizer") == std::string::npos && err.find("fault serving") == std::string::npos,
      "no fault or sanitizer report in the relay's log");
  // The whole run is reported as a single test, however many checks failed; the FAILED lines above
  // tell which.
  std::printf("soak: %s\n", failures == 0 ? "1 passed, 0 failed" : "0 passed, 1 failed");
  return failures == 0 ? 0 : 1;
}
