// What a sync's end-to-end tests expect of the relay: its verdict read from
// the reply (which must be exactly {"error":...,"status":...}) and the step
// trace's lines, written out here once from the trace's format.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace lr::test {

using Strings = std::vector<std::string>;

struct Verdict {
  int64_t status = -1;
  std::string error;
  bool operator==(const Verdict&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Verdict& v) {
  return os << "{status " << v.status << ", error \"" << v.error << "\"}";
}

// Posts body to the relay; a reply that is not exactly a result map fails
// the test.
inline Verdict PostVerdict(const std::string& body) {
  const HttpReply r = PostRelay(body);
  EXPECT_TRUE(r.ok && r.status == 200) << r.head << r.body;
  boost::system::error_code ec;
  const boost::json::value j = boost::json::parse(r.body, ec);
  if (ec || !j.is_object() || j.as_object().size() != 2 || !j.as_object().contains("status") ||
      !j.as_object().contains("error")) {
    ADD_FAILURE() << "not a result map: " << r.body;
    return {};
  }
  const auto& o = j.as_object();
  return {o.at("status").as_int64(), std::string(o.at("error").as_string())};
}

inline Strings Lines(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- Trace lines --------------------------------------------------------------

inline const std::string kT0 = "[debug] 0.voucher_type remote_ids=[] outcome=voucher type found";
inline std::string T1(const std::string& uuid) {
  return "[debug] 1.request_uuid remote_ids=[\"" + uuid +
         "\"] outcome=client uuid for edit matching";
}
inline std::string T2(const std::string& ids) {
  return "[debug] 2.filter_collection remote_ids=" + ids +
         " outcome=filtered DuplicateCheck response received";
}
inline const std::string kT3New =
    "[debug] 3.filter_hits remote_ids=[] outcome=no matching voucher \u2014 treat as new";
inline std::string T3OneHit(const std::string& ids) {
  return "[debug] 3.filter_hits remote_ids=" + ids +
         " outcome=exactly 1 hit \u2014 resolve REMOTEID via day register";
}
inline const std::string kT4Skipped =
    "[debug] 4.day_register remote_ids=null outcome=skipped \u2014 no filter hit to resolve";
inline const std::string kT5OK = "[debug] 5.push_result remote_ids=[] outcome=push/import OK";
inline std::string T6OK(const std::string& ids) {
  return "[debug] 6.confirm_register remote_ids=" + ids +
         " outcome=confirm OK \u2014 voucher present with matching REMOTEID";
}

}  // namespace lr::test
