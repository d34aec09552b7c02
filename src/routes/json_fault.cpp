// The JSON grammar of a request body, and the wording of its faults.
//
// The fault text names the byte at fault and where it stood, so the body is
// read by a state machine of the JSON grammar, byte by byte, which stops
// exactly at the first byte that cannot continue a document. The insides of
// strings, most of a request's bytes (whole XML documents), are passed over
// eight bytes at a time. The same pass tells a decoder where each value and
// string stands, so a body is read once, whether it is sound or not.
#include "routes/json_fault.h"

#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "routes/json_scan.h"
#include "routes/texts.h"

namespace lr {
namespace {

enum class State {
  kBeginValue,
  kBeginValueOrEmpty,   // after '['
  kBeginString,         // after ',' in an object
  kBeginStringOrEmpty,  // after '{'
  kEndValue,
  kEndTop,
  kInString,
  kInStringEsc,
  kInStringEscU,  // with the count of hex digits still to come
  kNeg,
  kOne,   // in the integer part after 1-9
  kZero,  // after the integer part
  kDot,
  kDot0,
  kE,
  kESign,
  kE0,
  kLiteral,  // in true, false or null
};

enum class Frame { kObjectKey, kObjectValue, kArray };

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string QuoteJsonChar(unsigned char c) {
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

std::optional<std::string> JsonSyntaxFault(std::string_view body) {
  return ScanJson(body, nullptr);
}

std::optional<std::string> ScanJson(std::string_view body, JsonScanSink* sink) {
  std::vector<Frame> stack;
  State st = State::kBeginValue;
  int hexLeft = 0;
  std::string_view literal;  // the literal being read, and how far
  size_t literalAt = 0;
  // The string being read: where its text starts, whether it is a key and
  // whether it holds an escape.
  size_t stringAt = 0;
  bool stringKey = false;
  bool stringEscaped = false;
  auto value = [&](JsonKind kind) {
    if (sink != nullptr) sink->Value(kind, stack.size());
  };

  auto fault = [&](size_t i, std::string_view where) {
    return Format(texts::kInvalidCharacter,
                  {QuoteJsonChar(static_cast<unsigned char>(body[i])), where});
  };

  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // Some states hand the byte on to the next state; loop until one takes it.
    for (;;) {
      switch (st) {
        case State::kBeginValueOrEmpty:
          if (IsSpace(c)) break;
          if (c == ']') {
            stack.pop_back();
            st = State::kEndValue;
            break;
          }
          st = State::kBeginValue;
          continue;
        case State::kBeginValue:
          if (IsSpace(c)) break;
          switch (c) {
            case '{':
              value(JsonKind::kObject);
              stack.push_back(Frame::kObjectKey);
              if (stack.size() > kMaxJsonDepth) return fault(i, "exceeded max depth");
              st = State::kBeginStringOrEmpty;
              break;
            case '[':
              value(JsonKind::kArray);
              stack.push_back(Frame::kArray);
              if (stack.size() > kMaxJsonDepth) return fault(i, "exceeded max depth");
              st = State::kBeginValueOrEmpty;
              break;
            case '"':
              value(JsonKind::kString);
              st = State::kInString;
              stringAt = i + 1;
              stringKey = false;
              stringEscaped = false;
              break;
            case '-':
              value(JsonKind::kNumber);
              st = State::kNeg;
              break;
            case '0':
              value(JsonKind::kNumber);
              st = State::kZero;
              break;
            case 't':
              value(JsonKind::kBool);
              literal = "true";
              literalAt = 1;
              st = State::kLiteral;
              break;
            case 'f':
              value(JsonKind::kBool);
              literal = "false";
              literalAt = 1;
              st = State::kLiteral;
              break;
            case 'n':
              value(JsonKind::kNull);
              literal = "null";
              literalAt = 1;
              st = State::kLiteral;
              break;
            default:
              if (c >= '1' && c <= '9') {
                value(JsonKind::kNumber);
                st = State::kOne;
                break;
              }
              return fault(i, "looking for beginning of value");
          }
          break;
        case State::kBeginStringOrEmpty:
          if (IsSpace(c)) break;
          if (c == '}') {
            stack.pop_back();
            st = State::kEndValue;
            break;
          }
          st = State::kBeginString;
          continue;
        case State::kBeginString:
          if (IsSpace(c)) break;
          if (c != '"') return fault(i, "looking for beginning of object key string");
          st = State::kInString;
          stringAt = i + 1;
          stringKey = true;
          stringEscaped = false;
          break;
        case State::kEndValue:
          if (stack.empty()) {
            st = State::kEndTop;
            continue;
          }
          if (IsSpace(c)) break;
          switch (stack.back()) {
            case Frame::kObjectKey:
              if (c != ':') return fault(i, "after object key");
              stack.back() = Frame::kObjectValue;
              st = State::kBeginValue;
              break;
            case Frame::kObjectValue:
              if (c == ',') {
                stack.back() = Frame::kObjectKey;
                st = State::kBeginString;
              } else if (c == '}') {
                stack.pop_back();
                st = State::kEndValue;
              } else {
                return fault(i, "after object key:value pair");
              }
              break;
            case Frame::kArray:
              if (c == ',') {
                st = State::kBeginValue;
              } else if (c == ']') {
                stack.pop_back();
                st = State::kEndValue;
              } else {
                return fault(i, "after array element");
              }
              break;
          }
          break;
        case State::kEndTop:
          if (!IsSpace(c)) return fault(i, "after top-level value");
          break;
        case State::kInString:
          if (c == '"') {
            st = State::kEndValue;
            if (sink != nullptr) {
              sink->String(body.substr(stringAt, i - stringAt), stringEscaped, stringKey,
                           stack.size());
            }
          } else if (c == '\\') {
            st = State::kInStringEsc;
            stringEscaped = true;
          } else if (static_cast<unsigned char>(c) < 0x20) {
            return fault(i, "in string literal");
          } else {
            i = StringRunEnd(body, i + 1) - 1;  // the plain bytes after it
          }
          break;
        case State::kInStringEsc:
          if (c == 'u') {
            st = State::kInStringEscU;
            hexLeft = 4;
          } else if (std::string_view("bfnrt\\/\"").find(c) != std::string_view::npos) {
            st = State::kInString;
          } else {
            return fault(i, "in string escape code");
          }
          break;
        case State::kInStringEscU:
          if (!IsHexDigit(c)) return fault(i, "in \\u hexadecimal character escape");
          if (--hexLeft == 0) st = State::kInString;
          break;
        case State::kNeg:
          if (c == '0') {
            st = State::kZero;
          } else if (c >= '1' && c <= '9') {
            st = State::kOne;
          } else {
            return fault(i, "in numeric literal");
          }
          break;
        case State::kOne:
          if (IsDigit(c)) break;
          st = State::kZero;
          continue;
        case State::kZero:
          if (c == '.') {
            st = State::kDot;
          } else if (c == 'e' || c == 'E') {
            st = State::kE;
          } else {
            st = State::kEndValue;
            continue;
          }
          break;
        case State::kDot:
          if (!IsDigit(c)) return fault(i, "after decimal point in numeric literal");
          st = State::kDot0;
          break;
        case State::kDot0:
          if (IsDigit(c)) break;
          if (c == 'e' || c == 'E') {
            st = State::kE;
            break;
          }
          st = State::kEndValue;
          continue;
        case State::kE:
          if (c == '+' || c == '-') {
            st = State::kESign;
            break;
          }
          st = State::kESign;
          continue;
        case State::kESign:
          if (!IsDigit(c)) return fault(i, "in exponent of numeric literal");
          st = State::kE0;
          break;
        case State::kE0:
          if (IsDigit(c)) break;
          st = State::kEndValue;
          continue;
        case State::kLiteral:
          if (c != literal[literalAt]) {
            return fault(
                i,
                Format(texts::kInLiteral,
                       {literal, QuoteJsonChar(static_cast<unsigned char>(literal[literalAt]))}));
          }
          if (++literalAt == literal.size()) st = State::kEndValue;
          break;
      }
      break;
    }
  }
  // The input ended: complete only after a whole top-level value.
  const bool complete =
      stack.empty() && (st == State::kEndTop || st == State::kEndValue || st == State::kOne ||
                        st == State::kZero || st == State::kDot0 || st == State::kE0);
  if (!complete) return std::string(texts::kUnexpectedEnd);
  return std::nullopt;
}

}  // namespace lr
