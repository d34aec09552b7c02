// Decode benchmarks, side by side in one process: the relay's reading of a
// Voucher Register reply against expat parsing the same bytes with empty
// handlers, fed in 64 KiB chunks.
//
//   bench-decode speed FILE ROUNDS NUMBER TYPE UUID [ONLY]
//   bench-decode memory FILE WHAT NUMBER TYPE UUID
//   bench-decode hostile KIND BYTES
//
// speed: each round runs every measurement once, in an order that rotates
// from round to round, and prints one line per measurement:
//   "time NAME WALL_SECONDS CPU_SECONDS"
// (CPU: the thread's own processor time, page faults included; on a shared
// machine it moves far less than the wall time). ONLY, a measurement's name,
// runs that one alone (for a profiler).
// memory: reads FILE, then runs WHAT once and prints the process's peak
// resident memory over the run, the reply included, and what it held before
// the reply was read: "memory WHAT PEAK_BYTES BASE_BYTES".
// hostile: a masters import (ImportMasters) answered, over loopback, by a
// server in this process that makes a hostile reply of BYTES as it sends it
// (never held whole): prints "hostile KIND WALL_SECONDS CPU_SECONDS
// PEAK_BYTES BASE_BYTES" and the verdict's first bytes (CPU: the calling
// thread's, which reads the reply; the server has a thread of its own). The speed mode's
// "loopback_confirm" is the confirmation of the reply received the same way.
//
// The expat baseline reads the reply with its numeric character references
// already removed (expat refuses "&#4;"); the relay reads the raw reply and
// does that cleaning itself, inside the measured time.
#include <arpa/inet.h>
#include <expat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "gateway/envelope.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/transport.h"

#if __has_include("pipeline/stages.h")
#include "gateway/reply_reader.h"
#include "pipeline/masters.h"
#include "pipeline/stages.h"
#include "pipeline/trace.h"
#include "support/whole_reply.h"
#define LR_BENCH_HAS_PIPELINE 1
#else
#define LR_BENCH_HAS_PIPELINE 0
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The numeric references removed, nothing else changed: the bytes expat gets.
std::string WithoutReferences(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && i + 1 < s.size() && s[i + 1] == '#') {
      size_t j = i + 2;
      if (j < s.size() && s[j] == 'x') ++j;
      const size_t digits = j;
      while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
      if (j > digits && j < s.size() && s[j] == ';') {
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void XMLCALL OnStart(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL OnEnd(void*, const XML_Char*) {}
void XMLCALL OnText(void*, const XML_Char*, int) {}

size_t g_sink = 0;  // keeps results alive so nothing is optimised away

bool ExpatParse(const std::string& doc) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  constexpr size_t kChunk = 64 * 1024;
  bool ok = true;
  for (size_t pos = 0; ok; pos += kChunk) {
    const size_t n = pos < doc.size() ? std::min(kChunk, doc.size() - pos) : 0;
    const bool final = pos + n >= doc.size();
    ok = XML_Parse(p, doc.data() + pos, static_cast<int>(n), final) == XML_STATUS_OK;
    if (final) break;
  }
  if (!ok) std::cerr << "expat: " << XML_ErrorString(XML_GetErrorCode(p)) << "\n";
  XML_ParserFree(p);
  return ok;
}

struct Probe {
  std::string number, type, uuid;
};

// SafeUnmarshal + RegisterVouchers, and a look for the probe voucher.
void DecodeAndList(const lr::TallyCallResult& reply, const Probe& probe) {
  lr::Envelope env;
  if (auto err = lr::SafeUnmarshal(reply.Body, env)) {
    std::cerr << "decode failed: " << *err << "\n";
    std::exit(1);
  }
  const auto vouchers = lr::RegisterVouchers(std::move(env));
  size_t found = 0;
  for (const auto& v : vouchers) {
    if (lr::Trim(v.RemoteID) == probe.uuid) ++found;
  }
  if (found != 1) {
    std::cerr << "probe voucher found " << found << " times among " << vouchers.size() << "\n";
    std::exit(1);
  }
  g_sink += vouchers.size();
}

// A Tally on 127.0.0.1:2000 (the bench runs in a network namespace of its
// own): each connection's request is read and answered with the head and
// then the body that next(buf) writes piece by piece until it returns 0.
class LoopbackTally {
 public:
  using Maker = std::function<std::function<size_t(char*, size_t)>()>;
  LoopbackTally(std::string head, Maker maker) : head_(std::move(head)), maker_(std::move(maker)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(2000);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) {
      std::perror("loopback tally");
      std::exit(1);
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackTally() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

 private:
  void Serve() {
    std::vector<char> buf(size_t{1} << 16);
    while (true) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request: its head, then as many bytes as it says.
      std::string req;
      size_t want = std::string::npos;
      while (want == std::string::npos || req.size() < want) {
        const ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        req.append(buf.data(), static_cast<size_t>(n));
        const size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          const size_t cl = req.find("Content-Length: ");
          want = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
        }
      }
      bool ok = WriteAll(c, head_.data(), head_.size());
      auto next = maker_();
      for (size_t n = next(buf.data(), buf.size()); ok && n != 0;
           n = next(buf.data(), buf.size())) {
        ok = WriteAll(c, buf.data(), n);
      }
      ::close(c);
    }
  }
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n != 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  std::string head_;
  Maker maker_;
  int fd_ = -1;
  std::thread thread_;
};

std::string HeadFor(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

// The body: first, then unit repeated to fill, then last, BYTES in all.
std::function<size_t(char*, size_t)> Filler(std::string first, std::string unit, std::string last,
                                            size_t bytes) {
  struct State {
    std::string first, unit, last;
    size_t left, fillLeft, at = 0;
    int part = 0;
  };
  auto st = std::make_shared<State>();
  st->first = std::move(first);
  st->unit = std::move(unit);
  st->last = std::move(last);
  st->left = bytes;
  // Whole units only, so that the reply is what its kind says to its end.
  st->fillLeft = (bytes - st->first.size() - st->last.size()) / st->unit.size() * st->unit.size();
  return [st](char* out, size_t room) {
    size_t n = 0;
    while (n < room && st->part < 3) {
      if (st->part == 1) {
        if (st->fillLeft == 0) {
          st->part = 2;
          st->at = 0;
          continue;
        }
        const size_t k = std::min({room - n, st->fillLeft, st->unit.size() - st->at});
        std::memcpy(out + n, st->unit.data() + st->at, k);
        st->at = (st->at + k) % st->unit.size();
        st->fillLeft -= k;
        n += k;
        continue;
      }
      const std::string& s = st->part == 0 ? st->first : st->last;
      const size_t k = std::min(room - n, s.size() - st->at);
      std::memcpy(out + n, s.data() + st->at, k);
      st->at += k;
      n += k;
      if (st->at == s.size()) {
        ++st->part;
        st->at = 0;
      }
    }
    return n;
  };
}

// The body: first, then the units unit(1), unit(2), ... while they fit,
// then last, at most BYTES in all.
std::function<size_t(char*, size_t)> Sequence(std::string first,
                                              std::function<std::string(size_t)> unit,
                                              std::string last, size_t bytes) {
  struct State {
    std::string pending;
    std::function<std::string(size_t)> unit;
    std::string last;
    size_t left;  // what the units may still take
    size_t next = 1;
    bool done = false;
  };
  auto st = std::make_shared<State>();
  st->left = bytes - first.size() - last.size();
  st->pending = std::move(first);
  st->unit = std::move(unit);
  st->last = std::move(last);
  return [st](char* out, size_t room) {
    size_t n = 0;
    while (n < room) {
      if (st->pending.empty()) {
        if (st->done) break;
        std::string u = st->unit(st->next++);
        if (u.size() > st->left) {
          st->pending = std::move(st->last);
          st->done = true;
          continue;
        }
        st->left -= u.size();
        st->pending = std::move(u);
      }
      const size_t k = std::min(room - n, st->pending.size());
      std::memcpy(out + n, st->pending.data(), k);
      st->pending.erase(0, k);
      n += k;
    }
    return n;
  };
}

// The body of `inner` in chunks of one byte each: the reader gets the reply
// one byte at a time, as a slow peer could hand it over.
std::function<size_t(char*, size_t)> OneByteChunks(std::function<size_t(char*, size_t)> inner) {
  struct State {
    std::function<size_t(char*, size_t)> inner;
    std::vector<char> buf = std::vector<char>(size_t{1} << 12);
    size_t at = 0, size = 0;
    bool ended = false;
  };
  auto st = std::make_shared<State>();
  st->inner = std::move(inner);
  return [st](char* out, size_t room) {
    size_t n = 0;
    while (room - n >= 6) {
      if (st->at == st->size) {
        if (st->ended) break;
        st->size = st->inner(st->buf.data(), st->buf.size());
        st->at = 0;
        if (st->size == 0) {
          st->ended = true;
          if (room - n < 5) break;
          std::memcpy(out + n, "0\r\n\r\n", 5);
          n += 5;
          break;
        }
      }
      out[n++] = '1';
      out[n++] = '\r';
      out[n++] = '\n';
      out[n++] = st->buf[st->at++];
      out[n++] = '\r';
      out[n++] = '\n';
    }
    return n;
  };
}

struct Measure {
  std::string name;
  std::function<void()> run;
};

// The reply as Tally's UTF-16 exports are: UTF-16LE with a byte-order mark.
lr::TallyCallResult AsUtf16(const lr::TallyCallResult& reply) {
  lr::TallyCallResult out;
  out.ContentType = "text/xml; charset=utf-16";
  std::string& b = out.Body;
  b.reserve(reply.Body.size() * 2 + 2);
  b.append("\xFF\xFE");
  auto unit = [&b](char32_t u) {
    b.push_back(static_cast<char>(u & 0xFF));
    b.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  const std::string_view s = reply.Body;
  for (size_t i = 0; i < s.size();) {
    const lr::DecodedRune r = lr::DecodeRune(s, i);
    if (r.cp >= 0x10000) {
      unit(0xD800 + ((r.cp - 0x10000) >> 10));
      unit(0xDC00 + ((r.cp - 0x10000) & 0x3FF));
    } else {
      unit(r.cp);
    }
    i += r.len;
  }
  return out;
}

std::vector<Measure> Measures(const lr::TallyCallResult& reply, const std::string& expat_doc,
                              const Probe& probe, const lr::TallyCallResult* utf16 = nullptr) {
  std::vector<Measure> m;
  m.push_back({"expat", [&] {
                 if (!ExpatParse(expat_doc)) std::exit(1);
               }});
  m.push_back({"decode", [&] { DecodeAndList(reply, probe); }});
#if LR_BENCH_HAS_PIPELINE
  // The day register read for an edit of the probe voucher: it is the
  // caller's own, so every voucher is looked at and none conflicts.
  m.push_back({"dup_scan", [&] {
                 const auto r = lr::ProcessVoucherDup(reply, probe.number, probe.type, probe.uuid);
                 if (!r.Error.empty()) {
                   std::cerr << "dup scan: " << r.Error << "\n";
                   std::exit(1);
                 }
               }});
  m.push_back({"confirm_scan", [&] {
                 const auto r =
                     lr::ProcessVoucherConfirm(reply, probe.number, probe.type, probe.uuid);
                 if (r.Status != 1) {
                   std::cerr << "confirm scan: " << r.Error << "\n";
                   std::exit(1);
                 }
               }});
  // The same confirmation over the reply in UTF-16, transcoded in the stream.
  if (utf16 != nullptr) {
    m.push_back({"confirm_scan_utf16", [&probe, utf16] {
                   const auto r =
                       lr::ProcessVoucherConfirm(*utf16, probe.number, probe.type, probe.uuid);
                   if (r.Status != 1) {
                     std::cerr << "confirm scan (UTF-16): " << r.Error << "\n";
                     std::exit(1);
                   }
                 }});
  }
  // The confirmation of the reply received over loopback, as a sync reads
  // it: the transport hands the body to the reader as it arrives.
  m.push_back({"loopback_confirm", [&] {
                 static LoopbackTally tally(HeadFor(reply.Body.size()), [&reply] {
                   auto at = std::make_shared<size_t>(0);
                   return [&reply, at](char* out, size_t room) {
                     const size_t n = std::min(room, reply.Body.size() - *at);
                     std::memcpy(out, reply.Body.data() + *at, n);
                     *at += n;
                     return n;
                   };
                 });
                 lr::VoucherConfirmReader confirm(probe.number, probe.type, probe.uuid);
                 lr::ReplyReader r(&confirm);
                 r.Finish(lr::TallyStreamCall("<ENVELOPE/>", r));
                 const auto v = confirm.Verdict(r);
                 if (v.Status != 1) {
                   std::cerr << "loopback confirm: " << v.Error << "\n";
                   std::exit(1);
                 }
               }});
  m.push_back({"remoteids", [&] {
                 const auto ids = lr::CollectRemoteIDs(reply.Body);
                 if (ids.empty()) std::exit(1);
                 g_sink += ids.size();
               }});
#endif
  return m;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

}  // namespace

#if LR_BENCH_HAS_PIPELINE
// The hostile replies, each BYTES long.
int Hostile(const std::string& kind, size_t bytes) {
  const long base = StatusKb("VmRSS:");
  std::string head;
  std::function<size_t(char*, size_t)> body;
  const std::string env = "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY>";
  const std::string end = "</DESC><DATA></DATA></BODY></ENVELOPE>";
  LoopbackTally::Maker maker;
  if (kind == "desc_text") {
    maker = [&] { return Filler(env + "<DESC>", "some text &amp; more\r\n", end, bytes); };
  } else if (kind == "no_lt") {
    maker = [&] { return Filler("", "\x01\x1b not xml at all & no tags \x02\r\n", "", bytes); };
  } else if (kind == "response") {
    maker = [&] { return Filler("<RESPONSE>", "Voucher locked by another user. ", "", bytes); };
  } else if (kind == "amp_digits") {
    maker = [&] {
      return Filler(env + "<DATA><LINEERROR>&#", "1234567890", "</LINEERROR></DATA></BODY>", bytes);
    };
  } else if (kind == "chunk_ext") {
    head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    maker = [&] { return Filler("5;ext=", "e", "\r\nhello\r\n0\r\n\r\n", bytes); };
  } else if (kind == "deep") {
    maker = [&] { return Filler(env + "<DESC>", "<a>", "", bytes); };
  } else if (kind == "element_names") {
    maker = [&] {
      return Sequence(
          env + "<DESC>", [](size_t i) { return "<n" + std::to_string(i) + "/>"; }, end, bytes);
    };
  } else if (kind == "attribute_names") {
    // Eight to a tag.
    maker = [&] {
      return Sequence(
          env + "<DESC><a",
          [](size_t i) {
            return " n" + std::to_string(i) + "=\"\"" + (i % 8 == 0 ? "/>\n<a" : "");
          },
          "/>" + end, bytes);
    };
  } else if (kind == "one_tag_attributes") {
    // One start tag of new attribute names, within the markup token's cap:
    // expat takes the whole tag before the decoder sees a name of it.
    maker = [&] {
      return Sequence(
          env + "<DESC><a", [](size_t i) { return " n" + std::to_string(i) + "=\"\""; }, "/>" + end,
          bytes);
    };
  } else if (kind == "pieces") {
    // Attribute values of 60 KB, each a token expat holds while its bytes
    // come one at a time; the reply is within every cap.
    head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string unit = "<A B=\"" + std::string(60000, 'v') + "\"/>\n";
    maker = [&bytes, unit, env] {
      return OneByteChunks(Filler(env + "<DESC>", unit,
                                  "</DESC><DATA><LINEERROR>le</LINEERROR></DATA></BODY></ENVELOPE>",
                                  bytes));
    };
  } else {
    std::cerr << "unknown hostile reply " << kind << "\n";
    return 2;
  }
  // The length the filler makes: whole units between the first and last.
  size_t length = 0;
  for (auto next = maker(); true;) {
    std::vector<char> buf(size_t{1} << 16);
    const size_t n = next(buf.data(), buf.size());
    if (n == 0) break;
    length += n;
  }
  LoopbackTally tally(head.empty() ? HeadFor(length) : head, maker);
  std::ofstream("/proc/self/clear_refs") << "5";
  const auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  const lr::ResultMap r = lr::ImportMasters("<ENVELOPE/>");
  const double c = ThreadCpuSeconds() - c0;
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::string verdict = r.Error;
  if (verdict.size() > 80)
    verdict = verdict.substr(0, 60) + "..." + verdict.substr(verdict.size() - 20);
  for (char& c : verdict) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::cout << "hostile " << kind << " " << s << " " << c << " " << StatusKb("VmHWM:") * 1024 << " "
            << base * 1024 << " " << verdict << "\n";
  return 0;
}
#endif

int main(int argc, char** argv) {
#if LR_BENCH_HAS_PIPELINE
  if (argc == 4 && std::string(argv[1]) == "hostile") {
    lr::InitGatewayPatterns();
    return Hostile(argv[2], std::stoul(argv[3]));
  }
#endif
  if (argc < 7) {
    std::cerr << "usage: bench-decode speed FILE ROUNDS NUMBER TYPE UUID\n"
                 "       bench-decode memory FILE WHAT NUMBER TYPE UUID\n"
                 "       bench-decode hostile KIND BYTES\n";
    return 2;
  }
  const std::string mode = argv[1];
  const Probe probe{argv[4], argv[5], argv[6]};
  lr::InitGatewayPatterns();
#if LR_BENCH_HAS_PIPELINE
  lr::InitPipelinePatterns();
#endif

  if (mode == "memory") {
    const std::string what = argv[3];
    const long base = StatusKb("VmRSS:");
    lr::TallyCallResult reply;
    reply.Body = ReadFile(argv[2]);
    const std::string expat_doc = what == "expat" ? WithoutReferences(reply.Body) : std::string();
    // Peak over the run alone: reset the high-water mark to what is resident
    // now (the reply, and for expat its cleaned copy).
    std::ofstream("/proc/self/clear_refs") << "5";
    for (auto& m : Measures(reply, expat_doc, probe)) {
      if (m.name == what) m.run();
    }
    std::cout << "memory " << what << " " << StatusKb("VmHWM:") * 1024 << " " << base * 1024
              << "\n";
    return 0;
  }

  const int rounds = std::atoi(argv[3]);
  lr::TallyCallResult reply;
  reply.Body = ReadFile(argv[2]);
  const std::string expat_doc = WithoutReferences(reply.Body);
  const lr::TallyCallResult utf16 = AsUtf16(reply);
  auto measures = Measures(reply, expat_doc, probe, &utf16);
  if (argc > 7) {
    std::erase_if(measures, [&](const Measure& m) { return m.name != argv[7]; });
  }
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < measures.size(); ++k) {
      const auto& m = measures[(k + r) % measures.size()];
      const auto t0 = Clock::now();
      const double c0 = ThreadCpuSeconds();
      m.run();
      const double c = ThreadCpuSeconds() - c0;
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      std::cout << "time " << m.name << " " << s << " " << c << std::endl;
    }
  }
  return g_sink == 0 ? 1 : 0;
}
