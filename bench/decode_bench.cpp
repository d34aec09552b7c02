// Decode benchmarks, side by side in one process: the relay's reading of a
// Voucher Register reply against expat parsing the same bytes with empty
// handlers, fed in 64 KiB chunks.
//
//   bench-decode speed FILE ROUNDS NUMBER TYPE UUID [ONLY]
//   bench-decode memory FILE WHAT NUMBER TYPE UUID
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
//
// The expat baseline reads the reply with its numeric character references
// already removed (expat refuses "&#4;"); the relay reads the raw reply and
// does that cleaning itself, inside the measured time.
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "gateway/envelope.h"
#include "gateway/reply_unmarshal.h"
#include "gateway/transport.h"

#if __has_include("pipeline/stages.h")
#include "pipeline/stages.h"
#include "pipeline/trace.h"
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
                 if (!std::get<std::string>(r.at("error")).empty()) {
                   std::cerr << "dup scan: " << std::get<std::string>(r.at("error")) << "\n";
                   std::exit(1);
                 }
               }});
  m.push_back({"confirm_scan", [&] {
                 const auto r =
                     lr::ProcessVoucherConfirm(reply, probe.number, probe.type, probe.uuid);
                 if (std::get<int64_t>(r.at("status")) != 1) {
                   std::cerr << "confirm scan: " << std::get<std::string>(r.at("error")) << "\n";
                   std::exit(1);
                 }
               }});
  // The same confirmation over the reply in UTF-16, transcoded in the stream.
  if (utf16 != nullptr) {
    m.push_back({"confirm_scan_utf16", [&probe, utf16] {
                   const auto r =
                       lr::ProcessVoucherConfirm(*utf16, probe.number, probe.type, probe.uuid);
                   if (std::get<int64_t>(r.at("status")) != 1) {
                     std::cerr << "confirm scan (UTF-16): " << std::get<std::string>(r.at("error"))
                               << "\n";
                     std::exit(1);
                   }
                 }});
  }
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

int main(int argc, char** argv) {
  if (argc < 7) {
    std::cerr << "usage: bench-decode speed FILE ROUNDS NUMBER TYPE UUID\n"
                 "       bench-decode memory FILE WHAT NUMBER TYPE UUID\n";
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
