// The load clients of the sync benchmarks, run by bench/run.py inside a
// private network namespace against the relay on 127.0.0.1:14999.
//
//   bench-sync-load sync CLIENTS SYNCS_EACH FIRST_SERIAL KEY
//     CLIENTS threads, each posting SYNCS_EACH new Sales invoices one after
//     another (a fresh connection each), every reply checked to be the
//     confirmed verdict. Prints "syncs N wrong W wall_s S" and one line
//     "lat_us L..." with every sync's latency in microseconds.
//
//   bench-sync-load replay CLIENTS ROUNDS FILE...
//     The baseline of the syncs: CLIENTS threads, each posting the Tally
//     requests in the FILEs straight to Tally's port, one after another on
//     one connection it keeps open (as the relay keeps Tally's), ROUNDS
//     times. Prints "lat_us L..." with the time of each round's sequence,
//     and "connections N" with the connections opened.
//
//   bench-sync-load stall HELD PROBES KEY RELAY_PID [one]
//     Sends HELD syncs whose Tally calls a stalled Tally holds, then, while
//     they are held, PROBES unauthorized requests one after another, and
//     samples the relay's resident memory. Prints "held H", "probe_us L..."
//     and "rss_max_kb K rss_base_kb B". With "one", the HELD syncs are all of
//     one voucher: the first is held by Tally, the others wait for their turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kRelayPort = 14999;
constexpr uint16_t kTallyPort = 2000;
constexpr std::string_view kConfirmed = R"({"error":"","status":1})";
constexpr std::string_view kUnauthorized = R"({"error":"unauthorized","status":0})";

int Connect(uint16_t port = kRelayPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one reply, to its Content-Length or to the connection's end;
// returns its body, or "" on a fault.
std::string ReadBody(int fd) {
  std::string in;
  char buf[16384];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return "";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return "";
    if (n == 0) break;
    in.append(buf, static_cast<size_t>(n));
    const size_t end = in.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const size_t cl = in.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) {
      const size_t need = end + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      if (in.size() >= need) return in.substr(end + 4, need - end - 4);
    }
  }
  const size_t end = in.find("\r\n\r\n");
  return end == std::string::npos ? "" : in.substr(end + 4);
}

// One request on a fresh connection: the reply's body, "" on a fault.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  std::string body;
  if (SendAll(fd, request)) body = ReadBody(fd);
  ::close(fd);
  return body;
}

std::atomic<int> g_connections{0};

// One request on the connection fd holds, opened when there is none and
// again once if the server has closed it: whether a reply came.
bool KeptExchange(int& fd, uint16_t port, const std::string& request) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd < 0) {
      fd = Connect(port);
      if (fd < 0) return false;
      ++g_connections;
    }
    if (SendAll(fd, request) && !ReadBody(fd).empty()) return true;
    ::close(fd);
    fd = -1;
  }
  return false;
}

std::string Request(std::string_view body, std::string_view key) {
  std::string req = "POST / HTTP/1.1\r\nHost: 127.0.0.1:14999\r\nConnection: close\r\n";
  req += "Authorization: " + std::string(key) + "\r\nContent-Type: application/json\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  return req;
}

// A day of the demo company's year for a serial: the syncs are spread over
// the days so that no day's register grows large.
std::string DateFor(uint64_t serial) {
  const uint64_t month = 4 + (serial / 28) % 9;  // April to December 2025
  const uint64_t day = 1 + serial % 28;
  char buf[16];
  std::snprintf(buf, sizeof buf, "2025%02u%02u", static_cast<unsigned>(month),
                static_cast<unsigned>(day));
  return buf;
}

// A new Sales invoice of the demo company, as an ERP posts it.
std::string SaleBody(uint64_t serial) {
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "b3e1c7d2-0000-4000-8000-%012llu",
                static_cast<unsigned long long>(serial));
  const std::string number = "BENCH-" + std::to_string(serial);
  const std::string date = DateFor(serial);
  std::string push =
      "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Import</TALLYREQUEST><TYPE>Data"
      "</TYPE><ID>Vouchers</ID></HEADER><BODY><DESC><STATICVARIABLES><SVCURRENTCOMPANY>Demo "
      "Trading Co</SVCURRENTCOMPANY></STATICVARIABLES></DESC><DATA><TALLYMESSAGE "
      "xmlns:UDF=\\\"TallyUDF\\\"><VOUCHER REMOTEID=\\\"";
  push += uuid;
  push +=
      "\\\" VCHTYPE=\\\"Sales\\\" ACTION=\\\"Create\\\" OBJVIEW=\\\"Invoice Voucher "
      "View\\\"><DATE>" +
      date + "</DATE><VOUCHERTYPENAME>Sales</VOUCHERTYPENAME><VOUCHERNUMBER>" + number +
      "</VOUCHERNUMBER><PARTYLEDGERNAME>Kiran Stores</PARTYLEDGERNAME><ISINVOICE>Yes"
      "</ISINVOICE><NARRATION>Order SO-5521: 40 cartons</NARRATION>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>Kiran Stores</LEDGERNAME><ISDEEMEDPOSITIVE>Yes"
      "</ISDEEMEDPOSITIVE><ISPARTYLEDGER>Yes</ISPARTYLEDGER><AMOUNT>-11800.00</AMOUNT>"
      "</LEDGERENTRIES.LIST><LEDGERENTRIES.LIST><LEDGERNAME>Sales Account</LEDGERNAME>"
      "<ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>10000.00</AMOUNT></LEDGERENTRIES.LIST>"
      "<LEDGERENTRIES.LIST><LEDGERNAME>Output CGST</LEDGERNAME><ISDEEMEDPOSITIVE>No"
      "</ISDEEMEDPOSITIVE><AMOUNT>900.00</AMOUNT></LEDGERENTRIES.LIST><LEDGERENTRIES.LIST>"
      "<LEDGERNAME>Output SGST</LEDGERNAME><ISDEEMEDPOSITIVE>No</ISDEEMEDPOSITIVE><AMOUNT>"
      "900.00</AMOUNT></LEDGERENTRIES.LIST></VOUCHER></TALLYMESSAGE></DATA></BODY></ENVELOPE>";
  return std::string(R"({"voucher_number":")") + number + R"(","uuid":")" + uuid + R"(","date":")" +
         date + R"(","voucher_type":"Sales","company_name":"Demo Trading Co","push_xml":")" + push +
         "\"}";
}

long ResidentKb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void PrintList(const char* name, const std::vector<int64_t>& xs) {
  std::cout << name;
  for (const int64_t x : xs) std::cout << ' ' << x;
  std::cout << '\n';
}

int RunSyncs(int clients, int each, uint64_t first, const std::string& key) {
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(clients));
  std::atomic<int> wrong{0};
  std::mutex mu;
  std::string first_wrong;
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int k = 0; k < each; ++k) {
        const uint64_t serial = first + static_cast<uint64_t>(c) * static_cast<uint64_t>(each) +
                                static_cast<uint64_t>(k);
        const std::string req = Request(SaleBody(serial), key);
        const auto s = Clock::now();
        const std::string body = Exchange(kRelayPort, req);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s).count();
        if (body != kConfirmed) {
          ++wrong;
          std::lock_guard<std::mutex> lock(mu);
          if (first_wrong.empty()) first_wrong = body.empty() ? "(no reply)" : body;
          continue;
        }
        lat[static_cast<size_t>(c)].push_back(us);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<int64_t> all;
  for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::cout << "syncs " << all.size() << " wrong " << wrong << " wall_s " << wall << '\n';
  if (!first_wrong.empty()) std::cout << "first_wrong " << first_wrong << '\n';
  PrintList("lat_us", all);
  return wrong == 0 ? 0 : 1;
}

int RunReplay(int clients, int rounds, const std::vector<std::string>& files) {
  std::vector<std::string> requests;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    requests.push_back(
        "POST / HTTP/1.1\r\nHost: 127.0.0.1:2000\r\nContent-Type: text/xml\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
  }
  std::vector<std::vector<int64_t>> lat(static_cast<size_t>(clients));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = -1;  // kept open from one request to the next, as the relay keeps Tally's
      for (int r = 0; r < rounds; ++r) {
        const auto s = Clock::now();
        for (const std::string& req : requests) {
          if (!KeptExchange(fd, kTallyPort, req)) ++failed;
        }
        lat[static_cast<size_t>(c)].push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int64_t> all;
  for (const auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::cout << "failed " << failed << '\n';
  std::cout << "connections " << g_connections << '\n';
  PrintList("lat_us", all);
  return failed == 0 ? 0 : 1;
}

int RunStall(int held, int probes, const std::string& key, int relay_pid, bool one_voucher) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  const long base = ResidentKb(relay_pid);
  std::vector<int> fds;
  for (int i = 0; i < held; ++i) {
    const int fd = Connect();
    const uint64_t serial = 900000 + (one_voucher ? 0 : static_cast<uint64_t>(i));
    if (fd < 0 || !SendAll(fd, Request(SaleBody(serial), key))) {
      std::cerr << "could not send held request " << i << '\n';
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  std::cout << "held " << fds.size() << '\n';
  // Let the relay take them all up and call Tally.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));

  long rss_max = ResidentKb(relay_pid);
  std::vector<int64_t> lat;
  int wrong = 0;
  const std::string req = Request("{}", "not-the-key");
  for (int i = 0; i < probes; ++i) {
    const auto s = Clock::now();
    const std::string body = Exchange(kRelayPort, req);
    lat.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s).count());
    if (body != kUnauthorized) ++wrong;
    if (i % 50 == 0) rss_max = std::max(rss_max, ResidentKb(relay_pid));
  }
  rss_max = std::max(rss_max, ResidentKb(relay_pid));
  // Still held: none of them may have had a reply yet.
  int answered = 0;
  for (const int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) ++answered;
  }
  for (const int fd : fds) ::close(fd);
  std::cout << "answered_early " << answered << " wrong " << wrong << '\n';
  PrintList("probe_us", lat);
  std::cout << "rss_max_kb " << rss_max << " rss_base_kb " << base << '\n';
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sync" && argc == 6) {
    return RunSyncs(std::atoi(argv[2]), std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10),
                    argv[5]);
  }
  if (mode == "replay" && argc >= 5) {
    return RunReplay(std::atoi(argv[2]), std::atoi(argv[3]),
                     std::vector<std::string>(argv + 4, argv + argc));
  }
  if (mode == "stall" && (argc == 6 || (argc == 7 && std::string(argv[6]) == "one"))) {
    return RunStall(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]), argc == 7);
  }
  std::cerr << "usage: bench-sync-load sync CLIENTS SYNCS_EACH FIRST_SERIAL KEY\n"
               "       bench-sync-load replay CLIENTS ROUNDS FILE...\n"
               "       bench-sync-load stall HELD PROBES KEY RELAY_PID [one]\n";
  return 2;
}
