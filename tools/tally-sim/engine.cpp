/*
 * Guards one set of books with one mutex and hands each request to the code for its kind. Imports
 * get a writable pointer to the books; the other kinds only read them.
 */
#include "engine.h"

#include "exports.h"
#include "imports.h"
#include "state_json.h"
#include "texts.h"

namespace lr::sim {

// seed_ is declared before state_, so the copy is made before the move empties the argument.
Engine::Engine(State seed) : seed_(seed), state_(std::move(seed)) {}

std::string Engine::Answer(const TallyRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (req.kind) {
    case RequestKind::kStatus:
      return std::string(text::kServerRunning);
    case RequestKind::kVoucherTypeCheck:
    case RequestKind::kDuplicateCheck:
    case RequestKind::kCollection:
      return AnswerCollection(state_, req);
    case RequestKind::kVoucherRegister:
      return AnswerRegister(state_, req);
    case RequestKind::kImportVouchers:
    case RequestKind::kImportMasters:
      return AnswerImport(&state_, req);
    case RequestKind::kUnknown:
      break;
  }
  return std::string(text::kUnknownRequest);
}

std::string Engine::StateJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  return StateToJson(state_);
}

bool Engine::LoadJson(std::string_view json, std::string* error) {
  // Parsed before the lock is taken, so requests do not wait for the parsing.
  State fresh;
  if (!StateFromJson(json, &fresh, error)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  state_ = std::move(fresh);
  return true;
}

void Engine::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  state_ = seed_;
}

}  // namespace lr::sim
