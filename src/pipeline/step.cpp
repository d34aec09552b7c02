/*
 * Carries one Tally call through its phases: Call posts and finishes the reply, the caller draws a
 * verdict from it, and Trace then prints the line.
 */
#include "pipeline/step.h"

#include "pipeline/trace.h"

namespace lr {

TallyStreamCaller NetworkCaller(const PipelineOptions& options) {
  // Copies the limits, so the returned caller does not depend on options staying alive.
  return [limits = options.Limits](std::string_view xml, ReplySink& sink) {
    return TallyStreamCall(xml, sink, limits);
  };
}

SyncStep::SyncStep(const StepContext& context, std::string_view name, VoucherSink* vouchers)
    : context_(context), name_(name), reply_(vouchers, context.Options.Limits) {
  if (context_.Options.Trace) {
    ids_ = std::make_unique<RemoteIDStream>(context_.Options.Limits.openItemBytes);
    reply_.AddObserver(ids_.get());
  }
}

// Defined here because the header only forward-declares RemoteIDStream.
SyncStep::~SyncStep() = default;

const std::optional<std::string>& SyncStep::Call(std::string_view xml) {
  callError_ = context_.Call(xml, reply_);
  reply_.Finish(callError_);
  return callError_;
}

void SyncStep::ReportRecovered() {
  if (context_.Options.Trace) WriteRecoveredFault(reply_);
}

void SyncStep::Trace(std::string_view outcome) {
  if (!ids_) return;
  ReportRecovered();
  ids_->Print(name_, callError_.has_value(), outcome);
}

}  // namespace lr
