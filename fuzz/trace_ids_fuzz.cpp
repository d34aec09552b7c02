// The trace's REMOTEID collection: reply bytes to the list of REMOTEIDs.
//
// The trace finds REMOTEIDs with two dedicated scanners that stand for the
// regular expressions
//   (?i)\bREMOTEID\s*=\s*"([^"]*)"        and
//   (?i)<REMOTEID(?:\s[^>]*)?>([^<]*)</REMOTEID>
// (\s being space, tab, line feed, form feed and carriage return). Here the
// same expressions, run by Boost.Regex over the bytes, are the model:
// CollectRemoteIDs must give exactly the attribute values, then the further
// element values, trimmed, without blanks or repeats.
#include <boost/regex.hpp>
#include <set>
#include <string>

#include "base/unicode.h"
#include "fuzz_checks.h"
#include "pipeline/trace.h"

namespace lr::fuzz {
namespace {

const boost::regex& AttrRe() {
  static const boost::regex re("\\bREMOTEID[ \\t\\n\\f\\r]*=[ \\t\\n\\f\\r]*\"([^\"]*)\"",
                               boost::regex::perl | boost::regex::icase);
  return re;
}

const boost::regex& ElemRe() {
  static const boost::regex re("<REMOTEID(?:[ \\t\\n\\f\\r][^>]*)?>([^<]*)</REMOTEID>",
                               boost::regex::perl | boost::regex::icase);
  return re;
}

// The model's list, or false when Boost.Regex gave up on the input.
bool ModelIDs(std::string_view body, IDList& out) {
  std::set<std::string> taken;
  try {
    for (const boost::regex* re : {&AttrRe(), &ElemRe()}) {
      boost::cregex_iterator it(body.data(), body.data() + body.size(), *re);
      for (; it != boost::cregex_iterator(); ++it) {
        std::string v = Trim(std::string_view((*it)[1].first, (*it)[1].length()));
        if (v.empty() || !taken.insert(v).second) continue;
        out.push_back(std::move(v));
      }
    }
  } catch (const std::runtime_error&) {
    return false;  // too complex for the backtracking engine; no verdict
  }
  return true;
}

}  // namespace
}  // namespace lr::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lr::InitPipelinePatterns();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const lr::IDList got = lr::CollectRemoteIDs(body);
  lr::IDList want;
  if (lr::fuzz::ModelIDs(body, want)) {
    std::string detail;
    for (const auto& s : got) detail += "[" + s + "]";
    detail += " / ";
    for (const auto& s : want) detail += "[" + s + "]";
    lr::fuzz::Check(got == want, "CollectRemoteIDs matches the regular expressions", detail);
  }
  return 0;
}
