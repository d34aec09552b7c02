#include "main/rotating_log_file.h"

#include <utility>

#include "base/format.h"
#include "main/texts.h"
#include "platform/event_log.h"

namespace lr {

namespace {

// A rotation that could not be done is tried again after this, however many
// lines come meanwhile.
constexpr auto kRotationRetry = std::chrono::minutes(1);

void ReportUntrustedLog(std::string_view message) {
  platform::WriteServiceEvent(LogSeverity::kError, message);
}

}  // namespace

LogFileSeams LogFileSeams::System() {
  return {platform::OpenLogFolder, [] { return std::chrono::steady_clock::now(); },
          ReportUntrustedLog};
}

RotatingLogFile::RotatingLogFile(std::string folder, ServiceLogLimits limits, LogFileSeams seams)
    : folderPath_(std::move(folder)), limits_(limits), seams_(std::move(seams)) {
  if (limits_.files < 1) limits_.files = 1;
}

RotatingLogFile::~RotatingLogFile() = default;

std::string RotatingLogFile::NameOf(int index) {
  if (index == 0) return std::string(texts::kRequestLogName);
  return Format(texts::kRequestLogNumbered, {std::to_string(index)});
}

std::string RotatingLogFile::SetAsideName() { return Format(texts::kRequestLogNumbered, {"0"}); }

std::string RotatingLogFile::PathOf(int index) const {
  return platform::JoinPath(folderPath_, NameOf(index));
}

bool RotatingLogFile::Write(std::string_view line) {
  if (!file_ && !Open()) return false;
  const bool full = file_->Size() > 0 && file_->Size() + line.size() > limits_.fileBytes;
  if ((full || setAside_) && seams_.now() >= retryAt_) Rotate(full);
  // A file that could not be rotated takes the line all the same: history
  // and lines both outweigh the size limit.
  return (file_ || Open()) && file_->Append(line);
}

bool RotatingLogFile::Open() {
  if (distrusted_) return false;
  platform::LogFileFault fault;
  if (!folder_) {
    folder_ = seams_.openFolder(folderPath_, &fault);
    if (!folder_) {
      if (fault.distrust) Distrust(fault.error);
      return false;
    }
    // A rotation an earlier run left half done.
    setAside_ = limits_.files > 1 && folder_->Exists(SetAsideName());
  }
  file_ = folder_->OpenAppend(NameOf(0), &fault);
  if (!file_) {
    if (fault.distrust) Distrust(fault.error);
    folder_.reset();  // opened afresh next time: the folder may be mended
    return false;
  }
  if (file_->Size() == 0 && !file_->Append(texts::kRequestLogHeader)) {
    file_.reset();
    return false;
  }
  return true;
}

void RotatingLogFile::Distrust(const std::string& why) {
  distrusted_ = true;
  file_.reset();
  folder_.reset();
  seams_.reportUntrusted(Format(texts::kRequestLogUntrusted, {why}));
}

// Sets requests.log aside under requests.0.log before anything older moves,
// so that a file held open by another program (which cannot be renamed)
// only delays the rotation: nothing is deleted until the newest history has
// its new name. The older files then shift up into the first free place,
// the oldest going only when no place is free.
void RotatingLogFile::Rotate(bool full) {
  bool progress = false;
  bool done = PlaceSetAside(&progress);
  if (done && full) {
    file_.reset();
    if (limits_.files == 1) {
      done = folder_->Remove(NameOf(0));
    } else {
      done = folder_->Rename(NameOf(0), SetAsideName()) == platform::RenameOutcome::kDone;
      if (done) {
        setAside_ = true;
        progress = true;
        done = PlaceSetAside(&progress);
      }
    }
    Open();  // a fresh requests.log, or the old one once more
  }
  retryAt_ =
      done || progress ? std::chrono::steady_clock::time_point{} : seams_.now() + kRotationRetry;
}

bool RotatingLogFile::PlaceSetAside(bool* progress) {
  if (!setAside_) return true;
  int free = 1;
  while (free < limits_.files - 1 && folder_->Exists(NameOf(free))) ++free;
  for (int i = free - 1; i >= 0; --i) {
    const auto outcome = folder_->Rename(i == 0 ? SetAsideName() : NameOf(i), NameOf(i + 1));
    if (outcome == platform::RenameOutcome::kFailed) return false;
    if (outcome == platform::RenameOutcome::kDone) *progress = true;
  }
  setAside_ = false;
  return true;
}

}  // namespace lr
