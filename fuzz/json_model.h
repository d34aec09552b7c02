// An independent model of the sync endpoint's JSON decoding, for the intake
// fuzz target to compare against: a plain recursive-descent reading of the
// JSON grammar (RFC 8259) that finds the first byte that cannot continue a
// valid document, and decodes the top-level object's members the way the
// endpoint must (escapes decoded, a lone surrogate escape and each invalid
// UTF-8 byte becoming U+FFFD).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace lr::fuzz {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

struct Member {
  std::string key;  // decoded
  Kind kind;
  std::string text;  // decoded, for a string value
};

struct JsonModel {
  enum Result { kValid, kIncomplete, kBad, kTooDeep } result = kValid;
  size_t bad_pos = 0;  // for kBad: the first byte that cannot continue the document
  Kind top = Kind::kNull;
  std::vector<Member> members;  // of a top-level object, in document order
};

class JsonModelReader {
 public:
  static constexpr int kMaxDepth = 9000;  // below the decoder's own limit

  explicit JsonModelReader(std::string_view s) : s_(s) {}

  JsonModel Read() {
    SkipSpace();
    Kind k;
    std::string text;
    if (!Value(0, &k, &text)) return model_;
    model_.top = k;
    SkipSpace();
    if (i_ < s_.size()) Bad();
    return model_;
  }

 private:
  bool AtEnd() {
    if (i_ >= s_.size()) {
      if (model_.result == JsonModel::kValid) model_.result = JsonModel::kIncomplete;
      return true;
    }
    return false;
  }
  bool Bad() {
    if (model_.result == JsonModel::kValid) {
      model_.result = JsonModel::kBad;
      model_.bad_pos = i_;
    }
    return false;
  }
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool Literal(std::string_view word) {
    for (const char c : word) {
      if (AtEnd()) return false;
      if (s_[i_] != c) return Bad();
      ++i_;
    }
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  bool Number() {
    if (s_[i_] == '-') {
      ++i_;
      if (AtEnd()) return false;
    }
    if (s_[i_] == '0') {
      ++i_;
    } else if (Digit(s_[i_])) {
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    } else {
      return Bad();
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (AtEnd()) return false;
      if (!Digit(s_[i_])) return Bad();
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (AtEnd()) return false;
      if (s_[i_] == '+' || s_[i_] == '-') {
        ++i_;
        if (AtEnd()) return false;
      }
      if (!Digit(s_[i_])) return Bad();
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Reads four hex digits after "\u"; -1 when the input ends, -2 when bad.
  int Hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) return -1;
      const int h = Hex(s_[i_]);
      if (h < 0) {
        Bad();
        return -2;
      }
      v = v * 16 + h;
      ++i_;
    }
    return v;
  }
  // At the opening quote. Raw bytes are collected and made valid UTF-8 at
  // the end (each invalid byte one U+FFFD); escapes append valid UTF-8.
  bool String(std::string* out) {
    ++i_;
    std::string raw;
    std::string decoded;
    auto flush = [&] {
      decoded += ToValidUtf8(raw);
      raw.clear();
    };
    while (true) {
      if (AtEnd()) return false;
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        break;
      }
      if (c < 0x20) return Bad();
      if (c != '\\') {
        raw.push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      ++i_;
      if (AtEnd()) return false;
      const char e = s_[i_++];
      flush();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          decoded.push_back(e);
          break;
        case 'b':
          decoded.push_back('\b');
          break;
        case 'f':
          decoded.push_back('\f');
          break;
        case 'n':
          decoded.push_back('\n');
          break;
        case 'r':
          decoded.push_back('\r');
          break;
        case 't':
          decoded.push_back('\t');
          break;
        case 'u': {
          const int v = Hex4();
          if (v < 0) return false;
          char32_t cp = static_cast<char32_t>(v);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with an escaped low surrogate that
            // follows at once; otherwise it stands alone as U+FFFD and what
            // follows is read on its own.
            const size_t save = i_;
            const bool save_valid = model_.result == JsonModel::kValid;
            if (i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              const int lo = Hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
              } else {
                i_ = save;
                if (save_valid) model_.result = JsonModel::kValid;
                cp = kReplacementChar;
              }
            } else {
              cp = kReplacementChar;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kReplacementChar;
          }
          AppendUtf8(decoded, cp);
          break;
        }
        default:
          --i_;
          return Bad();
      }
    }
    flush();
    if (out) *out = std::move(decoded);
    return true;
  }
  bool Value(int depth, Kind* kind, std::string* text) {
    if (depth > kMaxDepth) {
      if (model_.result == JsonModel::kValid) model_.result = JsonModel::kTooDeep;
      return false;
    }
    if (AtEnd()) return false;
    const char c = s_[i_];
    switch (c) {
      case 'n':
        *kind = Kind::kNull;
        return Literal("null");
      case 't':
        *kind = Kind::kBool;
        return Literal("true");
      case 'f':
        *kind = Kind::kBool;
        return Literal("false");
      case '"':
        *kind = Kind::kString;
        return String(text);
      case '[':
        *kind = Kind::kArray;
        return Array(depth);
      case '{':
        *kind = Kind::kObject;
        return Object(depth);
      default:
        if (c == '-' || Digit(c)) {
          *kind = Kind::kNumber;
          return Number();
        }
        return Bad();
    }
  }
  bool Array(int depth) {
    ++i_;
    SkipSpace();
    if (AtEnd()) return false;
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    while (true) {
      SkipSpace();
      Kind k;
      std::string t;
      if (!Value(depth + 1, &k, &t)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      return Bad();
    }
  }
  bool Object(int depth) {
    ++i_;
    SkipSpace();
    if (AtEnd()) return false;
    if (s_[i_] == '}') {
      ++i_;
      return true;
    }
    while (true) {
      SkipSpace();
      if (AtEnd()) return false;
      if (s_[i_] != '"') return Bad();
      Member m;
      if (!String(&m.key)) return false;
      SkipSpace();
      if (AtEnd()) return false;
      if (s_[i_] != ':') return Bad();
      ++i_;
      SkipSpace();
      if (!Value(depth + 1, &m.kind, &m.text)) return false;
      if (depth == 0) model_.members.push_back(std::move(m));
      SkipSpace();
      if (AtEnd()) return false;
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      return Bad();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  JsonModel model_;
};

}  // namespace lr::fuzz
