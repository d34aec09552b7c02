// The files of the service's log: requests.log and its rotated
// predecessors, requests.1.log up to requests.9.log, 10 MB each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log_files.h"

namespace lr {

struct ServiceLogLimits {
  uint64_t fileBytes = 10ull * 1000 * 1000;  // a file rotates before it passes this
  int files = 10;                             // requests.log and requests.1.log ...
  size_t queueLines = 4096;                  // lines waiting for the disk
};

// The file layer a RotatingLogFile uses and the clock of its retries; tests
// replace them to make renames fail and to let a minute pass.
struct LogFileSeams {
  std::function<std::unique_ptr<platform::LogFolder>(const std::string&, platform::LogFileFault*)>
      openFolder;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Takes the one error of a folder or file that cannot be trusted (the
  // system's: an Error event in the Application log).
  std::function<void(std::string_view)> reportUntrusted;
  static LogFileSeams System();
};

// requests.log and its rotated predecessors in one folder, made on first
// use, never through a link. One thread at a time.
//
// A rotation sets requests.log aside as requests.0.log first and shifts the
// older files only after that, so a file that another program holds open
// (which cannot be renamed) delays the rotation and never costs history or
// lines: requests.log takes the lines past its limit meanwhile, and the
// rotation is tried again a minute later (at once after a rename that
// succeeded).
class RotatingLogFile {
 public:
  RotatingLogFile(std::string folder, ServiceLogLimits limits,
                  LogFileSeams seams = LogFileSeams::System());
  ~RotatingLogFile();

  // Appends the line (its line end included), whole or not at all. False
  // when it could not be written: the folder or file cannot be made or
  // opened, or the disk is full. The next call tries again from the start.
  // A folder or file that cannot be trusted (a link, another owner) ends
  // the log: one report through the seams, and every call returns false.
  bool Write(std::string_view line);

  // The path of requests.log (index 0) or requests.N.log.
  std::string PathOf(int index) const;

 private:
  static std::string NameOf(int index);
  static std::string SetAsideName();
  bool Open();
  void Rotate(bool full);
  bool PlaceSetAside(bool* progress);
  void Distrust(const std::string& why);

  std::string folderPath_;
  ServiceLogLimits limits_;
  LogFileSeams seams_;
  std::unique_ptr<platform::LogFolder> folder_;
  std::unique_ptr<platform::AppendFile> file_;
  std::chrono::steady_clock::time_point retryAt_{};  // no rotation before
  bool setAside_ = false;                            // requests.0.log waits for its place
  bool distrusted_ = false;                           // the log has ended for good
};

}  // namespace lr
