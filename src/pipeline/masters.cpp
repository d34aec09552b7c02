#include "pipeline/masters.h"

#include <optional>
#include <string>
#include <utility>

#include "base/unicode.h"
#include "pipeline/texts.h"

namespace lr {

ResultMap ImportMasters(std::string_view xml, const PipelineOptions& options) {
  return ImportMasters(xml, NetworkCaller(options), options);
}

ResultMap ImportMasters(std::string_view xml, const TallyStreamCaller& call,
                        const PipelineOptions& options) {
  const std::string_view trimmed = TrimView(xml);
  if (trimmed.empty()) return simpleOutput(0, std::string(pipeline_texts::kMastersRequired));
  ReplyReader reply(nullptr, options.Limits);
  std::optional<std::string> err = call(trimmed, reply);
  reply.Finish(std::move(err));
  ResultMap verdict = GateImportResult(reply);
  // The import has no trace line of its own, but the console still hears of
  // a decoding fault its reply contained.
  if (options.Trace) WriteRecoveredFault(reply);
  return verdict;
}

}  // namespace lr
