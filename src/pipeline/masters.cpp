#include "pipeline/masters.h"

#include <optional>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "gateway/reply_reader.h"
#include "gateway/transport.h"
#include "gateway/verdict.h"
#include "pipeline/texts.h"

namespace lr {

ResultMap ImportMasters(std::string_view xml) { return ImportMasters(xml, TallyStreamCall); }

ResultMap ImportMasters(std::string_view xml, const TallyStreamCaller& call) {
  const std::string_view trimmed = TrimView(xml);
  if (trimmed.empty()) return simpleOutput(0, std::string(pipeline_texts::kMastersRequired));
  ReplyReader reply;
  std::optional<std::string> err = call(trimmed, reply);
  reply.Finish(std::move(err));
  return GateImportResult(reply);
}

}  // namespace lr
