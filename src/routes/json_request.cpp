// Decoding the sync endpoint's JSON body.
//
// Boost.JSON's push parser checks the syntax; this layer fills the record and
// words the faults the way integrators see them: "unexpected end of JSON
// input", "invalid character 'x' <where>" (JsonSyntaxFault finds the byte
// and the place exactly), and type faults naming the JSON
// kind, the field and the expected type. The whole body is checked for syntax
// first, so a syntax fault wins over a type fault, and of several type faults
// the first is reported.
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "routes/json_fault.h"
#include "routes/json_scan.h"
#include "routes/routes.h"
#include "routes/texts.h"

namespace lr {
namespace {

struct FieldKey {
  std::string_view json;
  std::string VoucherSyncRequest::*member;
};

constexpr FieldKey kFields[] = {
    {"voucher_number", &VoucherSyncRequest::VoucherNumber},
    {"uuid", &VoucherSyncRequest::UUID},
    {"date", &VoucherSyncRequest::Date},
    {"voucher_type", &VoucherSyncRequest::VoucherType},
    {"company_name", &VoucherSyncRequest::CompanyName},
    {"push_xml", &VoucherSyncRequest::PushXML},
    {"push_masters_xml", &VoucherSyncRequest::PushMastersXML},
};

std::string* FieldFor(VoucherSyncRequest& req, std::string_view key) {
  for (const auto& f : kFields) {
    if (f.json == key) return &(req.*f.member);
  }
  for (const auto& f : kFields) {
    if (EqualFold(f.json, key)) return &(req.*f.member);
  }
  return nullptr;
}

std::string_view JsonKeyOf(const VoucherSyncRequest& req, const std::string* field) {
  for (const auto& f : kFields) {
    if (&(req.*f.member) == field) return f.json;
  }
  return {};
}

enum class Frame { kObject, kArray };

class RequestHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit RequestHandler(VoucherSyncRequest& out) : out_(out) {}

  // The open objects and arrays; only the top-level object's keys name fields.
  std::vector<Frame> stack;
  std::optional<std::string> type_error;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_object_begin(boost::system::error_code&) {
    if (stack.empty()) {
      top_object_ = true;
    } else {
      Mismatch("object");
    }
    stack.push_back(Frame::kObject);
    current_ = nullptr;
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    stack.pop_back();
    ValueDone();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    if (stack.empty()) {
      SetTypeError(Format(texts::kCannotUnmarshal, {"array"}));
    } else {
      Mismatch("array");
    }
    stack.push_back(Frame::kArray);
    current_ = nullptr;
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    stack.pop_back();
    ValueDone();
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    // Only the top-level object's keys name fields.
    current_ = stack.size() == 1 ? FieldFor(out_, ToValidUtf8(key_)) : nullptr;
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    value_.append(s.data(), s.size());
    if (stack.empty()) {
      SetTypeError(Format(texts::kCannotUnmarshal, {"string"}));
    } else if (InTopObject() && current_ != nullptr) {
      *current_ = ToValidUtf8(value_);
    }
    value_.clear();
    ValueDone();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::system::error_code&) {
    return Scalar("number");
  }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::system::error_code&) {
    return Scalar("number");
  }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) {
    return Scalar("number");
  }
  bool on_bool(bool, boost::system::error_code&) { return Scalar("bool"); }
  bool on_null(boost::system::error_code&) {
    // null leaves the field empty; at the top level it is an empty record.
    if (InTopObject() && current_ != nullptr) current_->clear();
    ValueDone();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool InTopObject() const { return stack.size() == 1 && top_object_; }

  void SetTypeError(std::string text) {
    if (!type_error) type_error = std::move(text);
  }

  // A value of the wrong kind for the field being filled.
  void Mismatch(std::string_view kind) {
    if (InTopObject() && current_ != nullptr) {
      SetTypeError(Format(texts::kCannotUnmarshalField, {kind, JsonKeyOf(out_, current_)}));
    }
  }

  bool Scalar(std::string_view kind) {
    if (stack.empty()) {
      SetTypeError(Format(texts::kCannotUnmarshal, {kind}));
    } else {
      Mismatch(kind);
    }
    ValueDone();
    return true;
  }

  void ValueDone() { current_ = nullptr; }

  VoucherSyncRequest& out_;
  bool top_object_ = false;
  std::string* current_ = nullptr;
  std::string key_;
  std::string value_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at s[i], or -1.
int Hex4At(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = HexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Boost.JSON refuses two things that are valid JSON and that the request's
// decoding must accept: a \u escape of a lone surrogate (it decodes to
// U+FFFD), and a number whose exponent does not fit an int (a number is never
// a valid field value, but it may stand in a member that is ignored). Both
// are rewritten in a copy without changing its length, so every byte keeps
// its place for the fault texts: a lone surrogate escape becomes \ufffd, and
// all but the last digit of an exponent become 0. Returns nullopt when there
// is nothing to rewrite.
std::optional<std::string> Normalized(std::string_view body) {
  std::optional<std::string> out;
  auto put = [&](size_t at, std::string_view text) {
    if (!out) out.emplace(body);
    out->replace(at, text.size(), text);
  };
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if ((c == 'e' || c == 'E') && i > 0 && IsDigit(body[i - 1])) {
        size_t j = i + 1;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t k = j;
        while (k < body.size() && IsDigit(body[k])) ++k;
        if (k - j > 1) put(j, std::string(k - j - 1, '0'));
        i = k - 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') {
      i = StringRunEnd(body, i + 1) - 1;  // the plain bytes after it
      continue;
    }
    if (i + 1 < body.size() && body[i + 1] == 'u') {
      const int v = Hex4At(body, i + 2);
      bool lone = false;
      if (v >= 0xD800 && v < 0xDC00) {
        const bool paired = i + 7 < body.size() && body[i + 6] == '\\' && body[i + 7] == 'u' &&
                            Hex4At(body, i + 8) >= 0xDC00 && Hex4At(body, i + 8) < 0xE000;
        if (paired) {
          i += 11;  // both halves; the loop steps past the last digit
          continue;
        }
        lone = true;
      } else if (v >= 0xDC00 && v < 0xE000) {
        lone = true;
      }
      if (lone) put(i + 2, "fffd");
      if (v >= 0) {
        i += 5;
        continue;
      }
    }
    ++i;  // the escaped character
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodeSyncRequest(std::string_view original, VoucherSyncRequest& out) {
  const std::optional<std::string> rewritten = Normalized(original);
  const std::string_view body = rewritten ? std::string_view(*rewritten) : original;
  VoucherSyncRequest req;
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // bytes inside strings become U+FFFD instead
  boost::json::basic_parser<RequestHandler> parser(opt, req);
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, body.data(), body.size(), ec);
  RequestHandler& h = parser.handler();

  // A syntax fault, or anything but white space after the value: worded by
  // a scan of the body as sent. Boost.JSON refuses nothing else that the
  // normalized body could hold, so a body the scan finds sound is refused
  // with Boost.JSON's own message.
  const bool trailing = !ec && body.find_first_not_of(" \t\n\r", used) != std::string_view::npos;
  if (ec || trailing) {
    if (auto fault = JsonSyntaxFault(original)) return fault;
    return ec ? ec.message() : std::string(texts::kUnexpectedEnd);
  }
  if (h.type_error) return h.type_error;
  out = std::move(req);
  return std::nullopt;
}

}  // namespace lr
