#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "gateway/gateway.h"
#include "pipeline/stages.h"
#include "pipeline/texts.h"

namespace lr {

namespace texts = pipeline_texts;

ResultMap ProcessVoucherTypeCheck(ReplyReader& reply, std::string_view voucherType) {
  const std::string type = Trim(voucherType);
  // A plain reply decides the check even when its text is empty (it passes).
  if (ReplyFault fault = ReadReplyFault(reply, ReplyUse::kExport);
      fault.from != ReplyFault::From::kNone) {
    return simpleOutput(0, std::move(fault.text));
  }
  const Envelope& envelope = reply.Decoded();
  // Tally's export is already filtered by name: any entry means the type
  // exists, whatever name it carries.
  const auto& collection = envelope.Body.Data.Collection;
  if (collection && !collection->VoucherTypes.empty()) return simpleOutput(0, "");
  return simpleOutput(0, Format(texts::kVoucherTypeNotFound, {type}));
}

}  // namespace lr
