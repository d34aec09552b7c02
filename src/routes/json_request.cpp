// Decoding the sync endpoint's JSON body.
//
// One pass of the JSON grammar (ScanJson) reads the body: it words a syntax
// fault exactly ("unexpected end of JSON input", "invalid character 'x'
// <where>") and tells this layer where each top-level member's value
// stands. A syntax fault anywhere wins over a type fault (a value of the
// wrong kind for a field, worded with the JSON kind, the field and the
// expected type), and of several type faults the first is reported. Only a
// body found sound is decoded into the record, and only the strings of the
// fields, each copied once into its field.
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "routes/json_fault.h"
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
constexpr int kFieldCount = static_cast<int>(std::size(kFields));

// The field a key names, or -1. A byte that is not valid UTF-8 never matches
// a field's (ASCII) name, as is or folded.
int FieldFor(std::string_view key) {
  for (int i = 0; i < kFieldCount; ++i) {
    if (kFields[i].json == key) return i;
  }
  for (int i = 0; i < kFieldCount; ++i) {
    if (EqualFold(kFields[i].json, key)) return i;
  }
  return -1;
}

// The value of the four hex digits at s[i], or -1.
int Hex4At(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const int d = HexDigitValue(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Whether s holds a byte that does not start a valid UTF-8 sequence.
bool HasInvalidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are passed over eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(s, i);
    if (r.cp == kReplacementChar && r.len == 1) return true;
    i += r.len;
  }
  return false;
}

// The text of a string the scan found sound (raw as sent, between its
// quotes) into out: escapes decoded, a \u escape of a lone surrogate as
// U+FFFD, and each byte that is not valid UTF-8 as U+FFFD.
void DecodeString(std::string_view raw, bool escaped, std::string& out) {
  if (!escaped) {
    out.assign(raw);
  } else {
    out.clear();
    out.reserve(raw.size());
    size_t i = 0;
    while (i < raw.size()) {
      const size_t esc = raw.find('\\', i);
      if (esc == std::string_view::npos) {
        out.append(raw.substr(i));
        break;
      }
      out.append(raw.substr(i, esc - i));
      const char c = raw[esc + 1];
      i = esc + 2;
      switch (c) {
        case 'b':
          out.push_back('\b');
          continue;
        case 'f':
          out.push_back('\f');
          continue;
        case 'n':
          out.push_back('\n');
          continue;
        case 'r':
          out.push_back('\r');
          continue;
        case 't':
          out.push_back('\t');
          continue;
        case 'u':
          break;
        default:  // '"', '\\' and '/' stand for themselves
          out.push_back(c);
          continue;
      }
      char32_t cp = static_cast<char32_t>(Hex4At(raw, i));
      i += 4;
      if (cp >= 0xD800 && cp < 0xDC00) {
        const int low =
            i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u' ? Hex4At(raw, i + 2) : -1;
        if (low >= 0xDC00 && low < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          i += 6;
        } else {
          cp = kReplacementChar;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = kReplacementChar;
      }
      AppendUtf8(out, cp);
    }
  }
  if (HasInvalidUtf8(out)) out = ToValidUtf8(out);
}

// Follows the scan: which field the top-level object's current member names,
// where each field's last value stands, and the first type fault.
class RecordSink final : public JsonScanSink {
 public:
  struct Slot {
    bool set = false;  // a string or null was given (null: raw empty)
    std::string_view raw;
    bool escaped = false;
  };

  void Value(JsonKind kind, size_t depth) override {
    if (depth == 0) {
      if (kind == JsonKind::kObject) {
        topObject_ = true;
      } else if (kind != JsonKind::kNull) {
        SetTypeError(Format(texts::kCannotUnmarshal, {KindName(kind)}));
      }
      return;
    }
    if (depth != 1 || !topObject_ || current_ < 0) return;
    if (kind == JsonKind::kString) return;  // its text comes with String
    if (kind == JsonKind::kNull) {
      slots[current_] = Slot{true, {}, false};  // null leaves the field empty
    } else {
      SetTypeError(Format(texts::kCannotUnmarshalField, {KindName(kind), kFields[current_].json}));
    }
    current_ = -1;
  }

  void String(std::string_view raw, bool escaped, bool key, size_t depth) override {
    if (depth != 1 || !topObject_) return;
    if (key) {
      if (!escaped) {
        current_ = FieldFor(raw);
      } else {
        DecodeString(raw, true, key_);
        current_ = FieldFor(key_);
      }
      return;
    }
    if (current_ >= 0) slots[current_] = Slot{true, raw, escaped};
    current_ = -1;
  }

  Slot slots[kFieldCount];
  std::optional<std::string> typeError;

 private:
  static std::string_view KindName(JsonKind kind) {
    switch (kind) {
      case JsonKind::kObject:
        return "object";
      case JsonKind::kArray:
        return "array";
      case JsonKind::kString:
        return "string";
      case JsonKind::kNumber:
        return "number";
      case JsonKind::kBool:
        return "bool";
      case JsonKind::kNull:
        break;
    }
    return "null";
  }

  void SetTypeError(std::string text) {
    if (!typeError) typeError = std::move(text);
  }

  bool topObject_ = false;
  int current_ = -1;  // the field the member being read names, or -1
  std::string key_;   // an escaped key, decoded
};

}  // namespace

std::optional<std::string> DecodeSyncRequest(std::string_view body, VoucherSyncRequest& out) {
  RecordSink sink;
  if (auto fault = ScanJson(body, &sink)) return fault;
  if (sink.typeError) return sink.typeError;
  VoucherSyncRequest req;
  for (int i = 0; i < kFieldCount; ++i) {
    const RecordSink::Slot& slot = sink.slots[i];
    if (slot.set) DecodeString(slot.raw, slot.escaped, req.*kFields[i].member);
  }
  out = std::move(req);
  return std::nullopt;
}

}  // namespace lr
