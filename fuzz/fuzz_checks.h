// Checks shared by the fuzz targets. A failed check prints what it saw and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lr::fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "CHECK FAILED: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

// A reply body must be one compact JSON result map: exactly "error" (a
// string) then "status" (an integer), nothing around it. Returns the error.
inline std::string CheckResultJson(std::string_view body, long long* status = nullptr) {
  Check(body.size() >= 2 && body.front() == '{' && body.back() == '}', "result map framing", body);
  Check(body.substr(0, 9) == "{\"error\":", "error comes first", body);
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(body, ec);
  Check(!ec, "reply is valid JSON", body);
  Check(v.is_object() && v.as_object().size() == 2, "two members", body);
  const auto& o = v.as_object();
  Check(o.contains("error") && o.at("error").is_string(), "error is a string", body);
  Check(o.contains("status") && o.at("status").is_int64(), "status is an integer", body);
  // Characters the writer must never leave bare.
  for (const char c : {'<', '>', '&'}) {
    Check(body.find(c) == std::string_view::npos, "<, > and & escaped", body);
  }
  for (const unsigned char c : body) Check(c >= 0x20, "control characters escaped", body);
  if (status) *status = o.at("status").as_int64();
  return std::string(o.at("error").as_string());
}

}  // namespace lr::fuzz
