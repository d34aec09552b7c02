// One Tally reply read as it arrives. The transport hands the body over in
// pieces (ReplySink); ReplyReader turns UTF-16 into UTF-8, decodes it as it
// comes and keeps what the verdicts need: the envelope's small records, the
// vouchers through a VoucherSink, and the body only as far as a plain reply
// ("<RESPONSE>") could need it.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/gateway/decode_stream.h"
#include "config/gateway/decoder.h"
#include "config/gateway/envelope.h"
#include "config/gateway/utf16.h"

namespace lr {

struct TallyCallResult;

class ReplySink {
 public:
  virtual ~ReplySink() = default;
  // The reply's Content-Type, once, before any piece ("" when absent).
  virtual void Head(std::string_view contentType) { (void)contentType; }
  virtual void Piece(std::string_view bytes) = 0;
};

// The body of a reply as far as its plain-reply reading needs it: the bytes
// are searched for "<RESPONSE>" as they pass, and kept (beyond a megabyte in
// a temporary file, not in memory) so that a plain reply's text can be had
// whole at the end.
class PlainReplyWatch {
 public:
  PlainReplyWatch();
  ~PlainReplyWatch();
  PlainReplyWatch(const PlainReplyWatch&) = delete;
  PlainReplyWatch& operator=(const PlainReplyWatch&) = delete;

  void Feed(std::string_view utf8);
  // plainResponseText of the whole body.
  std::optional<std::string> Text() const;

 private:
  static constexpr size_t kKeptInMemory = size_t{1} << 20;
  bool found_ = false;
  std::string tail_;  // the last bytes, for a tag cut by a piece's end
  std::string kept_;
  std::FILE* spill_ = nullptr;
  bool spillFailed_ = false;
};

class ReplyReader : public ReplySink {
 public:
  // Without a sink, the envelope keeps the vouchers as safeUnmarshal would.
  explicit ReplyReader(VoucherSink* vouchers = nullptr);
  ~ReplyReader() override;

  // Others that see the reply, in UTF-8, as it passes (the trace).
  void AddObserver(ReplySink* observer) { observers_.push_back(observer); }

  void Head(std::string_view contentType) override;
  void Piece(std::string_view bytes) override;
  // The end of the reply, with the call's error when it failed: a failed
  // call reads as an empty body with that error.
  void Finish(std::optional<std::string> callError);

  const std::optional<std::string>& CallError() const { return callError_; }
  // plainResponseText(body)
  std::optional<std::string> PlainText() const;
  // safeUnmarshal(body, envelope()): the result, and its fault report.
  std::optional<std::string> Unmarshal() const;
  Envelope& envelope() { return envelope_; }

 private:
  void Pass(std::string_view utf8);

  std::optional<ReplyTranscoder> transcoder_;
  Envelope envelope_;
  StreamingUnmarshal unmarshal_;
  PlainReplyWatch plain_;
  std::vector<ReplySink*> observers_;
  std::string utf8_;
  std::optional<std::string> callError_;
};

// Feeds a reply held whole to a reader, in pieces as if it arrived so, and
// finishes it.
void ReadWholeReply(const TallyCallResult& result, ReplyReader& reader);

}  // namespace lr
