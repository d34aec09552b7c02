// The files of the service's log: requests.log and its rotated
// predecessors, requests.1.log up to requests.9.log, 10 MB each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log_files.h"

namespace lr {

struct ServiceLogLimits {
  uint64_t file_bytes = 10ull * 1000 * 1000;  // a file rotates before it passes this
  int files = 10;                             // requests.log and requests.1.log ...
  size_t queue_lines = 4096;                  // lines waiting for the disk
};

// requests.log and its rotated predecessors in one folder, made on first
// use. One thread at a time.
class RotatingLogFile {
 public:
  RotatingLogFile(std::string folder, ServiceLogLimits limits);
  ~RotatingLogFile();

  // Appends the line (its line end included). False when it could not be
  // written whole: the folder or file cannot be made or opened, the disk
  // is full, a rotation failed (nothing is written then, so that the total
  // stays bounded). The next call tries again from the start.
  bool Write(std::string_view line);

  // The path of requests.log (index 0) or requests.N.log.
  std::string PathOf(int index) const;

 private:
  bool Open();
  bool Rotate();

  std::string folder_;
  ServiceLogLimits limits_;
  std::unique_ptr<platform::AppendFile> file_;
};

}  // namespace lr
