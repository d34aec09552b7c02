// One step of the sync: a Tally call whose reply is read as it arrives, the
// verdict drawn from it, and the step's trace line. The trace's REMOTEID
// collection rides along with the reply's reading, and only while the trace
// is on.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "gateway/gateway.h"
#include "pipeline/options.h"

namespace lr {

// Makes one Tally call and hands the reply to sink as it arrives; returns
// the call's error. Production code uses TallyStreamCall; tests pass a
// scripted one.
using TallyStreamCaller =
    std::function<std::optional<std::string>(std::string_view xmlContent, ReplySink& sink)>;

// TallyStreamCall under the options' caps.
TallyStreamCaller NetworkCaller(const PipelineOptions& options);

// What every step of one run shares: the way to Tally and the options.
struct StepContext {
  const TallyStreamCaller& Call;
  const PipelineOptions& Options;
};

class RemoteIDStream;

// One step, in its phases: Call, then the verdict read from Reply(), then
// Trace. A step whose trace line comes before its verdict (the duplicate
// check's filter) calls ReportRecovered after the verdict itself.
class SyncStep {
 public:
  // vouchers: where the reply's vouchers go (none: the envelope keeps them).
  SyncStep(const StepContext& context, std::string_view name, VoucherSink* vouchers = nullptr);
  ~SyncStep();
  SyncStep(const SyncStep&) = delete;
  SyncStep& operator=(const SyncStep&) = delete;

  // Posts xml and reads the reply to its end; returns the call's error.
  const std::optional<std::string>& Call(std::string_view xml);
  ReplyReader& Reply() { return reply_; }
  // While the trace is on: the report of a decoding fault the verdict met.
  void ReportRecovered();
  // While the trace is on: ReportRecovered, then the step's line with the
  // reply's REMOTEIDs (none for a failed call) and outcome.
  void Trace(std::string_view outcome);

 private:
  const StepContext& context_;
  std::string_view name_;
  ReplyReader reply_;
  std::unique_ptr<RemoteIDStream> ids_;  // only while the trace is on
  std::optional<std::string> callError_;
};

// A whole step: calls Tally with xml, draws verdict(reply) from the reply
// (its vouchers to the sink, when given), writes the step's trace line with
// outcome(verdict, callError) and returns the verdict.
template <typename Verdict, typename Outcome>
auto RunStep(const StepContext& context, std::string_view name, std::string_view xml,
             VoucherSink* vouchers, Verdict verdict, Outcome outcome) {
  SyncStep step(context, name, vouchers);
  const std::optional<std::string>& callError = step.Call(xml);
  auto result = verdict(step.Reply());
  step.Trace(outcome(std::as_const(result), callError));
  return result;
}

}  // namespace lr
