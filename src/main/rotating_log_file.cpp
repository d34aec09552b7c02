#include "main/rotating_log_file.h"

#include "main/texts.h"

namespace lr {

RotatingLogFile::RotatingLogFile(std::string folder, ServiceLogLimits limits)
    : folder_(std::move(folder)), limits_(limits) {
  if (limits_.files < 1) limits_.files = 1;
}

RotatingLogFile::~RotatingLogFile() = default;

std::string RotatingLogFile::PathOf(int index) const {
  if (index == 0) return platform::JoinPath(folder_, texts::kRequestLogName);
  return platform::JoinPath(folder_, std::string(texts::kRequestLogStem) + "." +
                                         std::to_string(index) +
                                         std::string(texts::kRequestLogExtension));
}

bool RotatingLogFile::Write(std::string_view line) {
  if (!file_ && !Open()) return false;
  if (file_->Size() > 0 && file_->Size() + line.size() > limits_.file_bytes && !Rotate()) {
    return false;
  }
  if (!file_->Append(line)) {
    file_.reset();  // opened afresh next time: the disk or the folder may be mended
    return false;
  }
  return true;
}

bool RotatingLogFile::Open() {
  if (platform::CreateProtectedFolder(folder_)) return false;
  std::string error;
  file_ = platform::OpenProtectedAppend(PathOf(0), &error);
  if (!file_) return false;
  if (file_->Size() == 0 && !file_->Append(texts::kRequestLogHeader)) {
    file_.reset();
    return false;
  }
  return true;
}

// Shifts every file up by one and starts requests.log afresh. When the
// current file cannot be moved aside (another program holds it without
// sharing), nothing is written, so that the total stays bounded.
bool RotatingLogFile::Rotate() {
  file_.reset();
  if (limits_.files == 1) {
    if (!platform::RemoveFileIfPresent(PathOf(0))) return false;
    return Open();
  }
  if (!platform::RemoveFileIfPresent(PathOf(limits_.files - 1))) return false;
  // A missing predecessor is no fault: the set is still filling up.
  for (int i = limits_.files - 2; i >= 1; --i) platform::RenameReplacing(PathOf(i), PathOf(i + 1));
  if (!platform::RenameReplacing(PathOf(0), PathOf(1))) return false;
  return Open();
}

}  // namespace lr
