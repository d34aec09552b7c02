// The fuzz targets' model of reading a reply held whole: UTF-16 turned into
// UTF-8 first, and then the tolerant decoding, which lets the declaration of
// a reply that was UTF-16 name UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/envelope.h"
#include "gateway/reply_transcode.h"
#include "gateway/reply_unmarshal.h"
#include "support/whole_reply.h"

namespace lr::fuzz {

// SafeUnmarshal of the reply's UTF-8 (text, as ReplyToUtf8 gave it from
// body), as a reader of the reply does it.
inline std::optional<std::string> DecodeReplyText(std::string_view body, std::string_view text,
                                                  Envelope& env) {
  if (text == body) return SafeUnmarshal(text, env);
  StreamingUnmarshal decode(env, nullptr);
  decode.AcceptUtf16Declaration();
  decode.Feed(text);
  decode.Finish();
  return decode.Result();
}

}  // namespace lr::fuzz
