// UTF-16 to UTF-8 in the stream. The encoding is decided on the first four
// bytes at most; pieces may then be cut anywhere, inside a unit or between
// the two halves of a pair.
#include "gateway/reply_transcode.h"

#include "base/unicode.h"
#include "gateway/envelope_ascii.h"

namespace lr {
namespace {

// Whether the content type carries charset=utf-16 (or utf-16le/be), in any
// case, quoted or not.
bool NamesUtf16(std::string_view contentType) {
  std::string lower;
  lower.reserve(contentType.size());
  for (const char c : contentType) {
    if (c != '"' && c != ' ' && c != '\t') lower.push_back(decode_detail::AsciiLower(c));
  }
  return lower.find("charset=utf-16") != std::string::npos;
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

ReplyTranscoder::ReplyTranscoder(std::string_view contentType)
    : labelled_(NamesUtf16(contentType)) {}

ReplyTranscoder::Mode ReplyTranscoder::ModeOf(std::string_view head, bool last) const {
  const auto b = [head](size_t i) { return static_cast<unsigned char>(head[i]); };
  const size_t n = head.size();
  if (n >= 2 && b(0) == 0xFF && b(1) == 0xFE) return Mode::kLittle;
  if (n >= 2 && b(0) == 0xFE && b(1) == 0xFF) return Mode::kBig;
  if (n < 4 && !last) return Mode::kUndecided;  // too few bytes to tell yet
  const bool nulPatternLittle = n >= 4 && b(0) != 0 && b(1) == 0 && b(2) != 0 && b(3) == 0;
  const bool nulPatternBig = n >= 4 && b(0) == 0 && b(1) != 0 && b(2) == 0 && b(3) != 0;
  if (nulPatternBig) return Mode::kBig;
  if (nulPatternLittle || labelled_) return Mode::kLittle;  // Tally writes little-endian
  return Mode::kPass;
}

void ReplyTranscoder::Decide(bool last) {
  mode_ = ModeOf(head_, last);
  // A byte-order mark decides at once, and is dropped.
  const std::string_view mark = std::string_view(head_).substr(0, 2);
  if (mark == "\xFF\xFE" || mark == "\xFE\xFF") head_.erase(0, 2);
}

void ReplyTranscoder::Look(std::string_view first) {
  if (mode_ == Mode::kUndecided && head_.empty() && ModeOf(first, false) == Mode::kPass) {
    mode_ = Mode::kPass;
  }
}

void ReplyTranscoder::Transcode(std::string_view bytes, std::string& out) {
  const bool little = mode_ == Mode::kLittle;
  size_t i = 0;
  auto unitAt = [&](unsigned char first, unsigned char second) {
    return little ? static_cast<char16_t>(first | (second << 8))
                  : static_cast<char16_t>((first << 8) | second);
  };
  auto put = [&](char16_t u) {
    if (high_ != 0) {
      if (IsLow(u)) {
        const char32_t cp = 0x10000 + ((char32_t{high_} - 0xD800) << 10) + (char32_t{u} - 0xDC00);
        AppendUtf8(out, cp);
        high_ = 0;
        return;
      }
      AppendUtf8(out, kReplacementChar);
      high_ = 0;
    }
    if (IsHigh(u)) {
      high_ = u;
    } else if (IsLow(u)) {
      AppendUtf8(out, kReplacementChar);
    } else if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else {
      AppendUtf8(out, u);
    }
  };
  if (hasOdd_ && !bytes.empty()) {
    put(unitAt(odd_, static_cast<unsigned char>(bytes[0])));
    hasOdd_ = false;
    i = 1;
  }
  out.reserve(out.size() + (bytes.size() - i) / 2 * 3 / 2 + 4);
  for (; i + 1 < bytes.size(); i += 2) {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    // ASCII, by far the most of a reply, goes straight through.
    if (high_ == 0 && (little ? (b == 0 && a < 0x80) : (a == 0 && b < 0x80))) {
      out.push_back(static_cast<char>(little ? a : b));
      continue;
    }
    put(unitAt(a, b));
  }
  if (i < bytes.size()) {
    odd_ = static_cast<unsigned char>(bytes[i]);
    hasOdd_ = true;
  }
}

void ReplyTranscoder::Feed(std::string_view bytes, std::string& out) {
  if (mode_ == Mode::kUndecided) {
    head_.append(bytes);
    Decide(false);
    if (mode_ == Mode::kUndecided) return;
    std::string head;
    head.swap(head_);
    if (mode_ == Mode::kPass) {
      out.append(head);
    } else {
      Transcode(head, out);
    }
    return;
  }
  if (mode_ == Mode::kPass) {
    out.append(bytes);
    return;
  }
  Transcode(bytes, out);
}

void ReplyTranscoder::Finish(std::string& out) {
  if (mode_ == Mode::kUndecided) {
    Decide(true);
    std::string head;
    head.swap(head_);
    if (mode_ == Mode::kPass) {
      out.append(head);
    } else {
      Transcode(head, out);
    }
  }
  // What is left is a character cut short: dropped.
  hasOdd_ = false;
  high_ = 0;
}

std::string ReplyToUtf8(std::string_view bytes, std::string_view contentType) {
  ReplyTranscoder t(contentType);
  std::string out;
  t.Feed(bytes, out);
  t.Finish(out);
  return out;
}

}  // namespace lr
