// Decoding the sync endpoint's JSON body.
//
// Boost.JSON's push parser checks the syntax; this layer fills the record and
// words the faults the way integrators see them: "unexpected end of JSON
// input", "invalid character 'x' <where>", and type faults naming the JSON
// kind, the field and the expected type. The whole body is checked for syntax
// first, so a syntax fault wins over a type fault, and of several type faults
// the first is reported.
#include <boost/json/basic_parser_impl.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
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

  // The parser's view of where it stands, for wording a syntax fault.
  std::vector<Frame> stack;
  bool after_key = false;  // a key was read in the innermost object, no value yet
  bool in_number = false;  // inside a number
  bool top_done = false;   // the top-level value is complete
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
    after_key = false;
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
      SetTypeError("json: cannot unmarshal array into value of type VoucherSyncRequest");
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
    after_key = true;
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    value_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    value_.append(s.data(), s.size());
    if (stack.empty()) {
      SetTypeError("json: cannot unmarshal string into value of type VoucherSyncRequest");
    } else if (InTopObject() && current_ != nullptr) {
      *current_ = ToValidUtf8(value_);
    }
    value_.clear();
    ValueDone();
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) {
    in_number = true;
    return true;
  }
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
      SetTypeError("json: cannot unmarshal " + std::string(kind) +
                   " into field VoucherSyncRequest." + std::string(JsonKeyOf(out_, current_)) +
                   " of type string");
    }
  }

  bool Scalar(std::string_view kind) {
    in_number = false;
    if (stack.empty()) {
      SetTypeError("json: cannot unmarshal " + std::string(kind) +
                   " into value of type VoucherSyncRequest");
    } else {
      Mismatch(kind);
    }
    ValueDone();
    return true;
  }

  void ValueDone() {
    in_number = false;
    after_key = false;
    current_ = nullptr;
    if (stack.empty()) top_done = true;
  }

  VoucherSyncRequest& out_;
  bool top_object_ = false;
  std::string* current_ = nullptr;
  std::string key_;
  std::string value_;
};

// A byte as it appears between single quotes in a fault text.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("'\\x") + kHex[c >> 4] + kHex[c & 0xF] + "'";
}

// The last non-white-space byte before pos, or 0.
char PreviousToken(std::string_view body, size_t pos) {
  while (pos > 0) {
    const char c = body[--pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

// Where pos stands as seen by a plain scan from the start: inside a string,
// an escape or a \u escape. Only run when wording a fault.
enum class StringState { kOutside, kString, kEscape, kUnicodeEscape };

StringState StateAt(std::string_view body, size_t pos) {
  StringState st = StringState::kOutside;
  int hex_left = 0;
  for (size_t i = 0; i < pos && i < body.size(); ++i) {
    const char c = body[i];
    switch (st) {
      case StringState::kOutside:
        if (c == '"') st = StringState::kString;
        break;
      case StringState::kString:
        if (c == '"') st = StringState::kOutside;
        if (c == '\\') st = StringState::kEscape;
        break;
      case StringState::kEscape:
        if (c == 'u') {
          st = StringState::kUnicodeEscape;
          hex_left = 4;
        } else {
          st = StringState::kString;
        }
        break;
      case StringState::kUnicodeEscape:
        if (--hex_left == 0) st = StringState::kString;
        break;
    }
  }
  return st;
}

// For a fault inside true/false/null (the parser points at the literal's
// start): the offending byte and "in literal true (expecting 'r')".
std::optional<std::pair<size_t, std::string>> LiteralFault(std::string_view body, size_t pos) {
  for (const std::string_view lit : {"true", "false", "null"}) {
    if (pos >= body.size() || body[pos] != lit[0]) continue;
    size_t k = 1;
    while (k < lit.size() && pos + k < body.size() && body[pos + k] == lit[k]) ++k;
    if (k < lit.size() && pos + k < body.size()) {
      return std::make_pair(pos + k, "in literal " + std::string(lit) + " (expecting " +
                                         QuoteChar(static_cast<unsigned char>(lit[k])) + ")");
    }
  }
  return std::nullopt;
}

std::string Where(const RequestHandler& h, std::string_view body, size_t pos) {
  switch (StateAt(body, pos)) {
    case StringState::kString:
      return "in string literal";
    case StringState::kEscape:
      return "in string escape code";
    case StringState::kUnicodeEscape:
      return "in \\u hexadecimal character escape";
    case StringState::kOutside:
      break;
  }
  if (h.in_number) return "in numeric literal";
  if (h.stack.empty()) {
    return h.top_done ? "after top-level value" : "looking for beginning of value";
  }
  const char prev = PreviousToken(body, pos);
  if (h.stack.back() == Frame::kObject) {
    if (h.after_key) {
      return prev == ':' ? "looking for beginning of value" : "after object key";
    }
    if (prev == '{' || prev == ',') return "looking for beginning of object key string";
    return "after object key:value pair";
  }
  if (prev == '[' || prev == ',') return "looking for beginning of value";
  return "after array element";
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::optional<std::string> DecodeSyncRequest(std::string_view body, VoucherSyncRequest& out) {
  VoucherSyncRequest req;
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  opt.allow_invalid_utf8 = true;  // bytes inside strings become U+FFFD instead
  boost::json::basic_parser<RequestHandler> parser(opt, req);
  boost::system::error_code ec;
  const size_t used = parser.write_some(false, body.data(), body.size(), ec);
  RequestHandler& h = parser.handler();

  if (ec) {
    size_t pos = std::min(used, body.size());
    // Past the end, or only white space left: the input ended too soon.
    while (pos < body.size() && IsJsonSpace(body[pos]) && ec == boost::json::error::incomplete) {
      ++pos;
    }
    if (pos >= body.size() || ec == boost::json::error::incomplete) {
      return std::string(texts::kUnexpectedEnd);
    }
    if (StateAt(body, pos) == StringState::kOutside) {
      if (auto lit = LiteralFault(body, pos)) {
        return "invalid character " + QuoteChar(static_cast<unsigned char>(body[lit->first])) +
               " " + lit->second;
      }
    }
    return "invalid character " + QuoteChar(static_cast<unsigned char>(body[pos])) + " " +
           Where(h, body, pos);
  }
  // Anything but white space after the value is a fault.
  for (size_t pos = used; pos < body.size(); ++pos) {
    if (!IsJsonSpace(body[pos])) {
      return "invalid character " + QuoteChar(static_cast<unsigned char>(body[pos])) +
             " after top-level value";
    }
  }
  if (h.type_error) return h.type_error;
  out = std::move(req);
  return std::nullopt;
}

}  // namespace lr
