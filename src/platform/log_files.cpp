/*
 * Picks the message template for the reason a path was refused and fills in the path, plus the
 * owner for kOwner.
 */
#include "platform/log_files.h"

#include "base/format.h"
#include "platform/texts.h"

namespace lr::platform {

std::string DescribeDistrust(const Distrust& d) {
  switch (d.kind) {
    case Distrust::Kind::kLink:
      return Format(texts::kPathIsLink, {d.path});
    case Distrust::Kind::kOwner:
      return Format(texts::kPathOwnedByOther, {d.path, d.owner});
    case Distrust::Kind::kOthersWrite:
      return Format(texts::kPathOthersMayWrite, {d.path});
    case Distrust::Kind::kNotPlain:
      return Format(texts::kPathNotPlain, {d.path});
  }
  // Reached only if kind holds no named enumerator.
  return d.path;
}

}  // namespace lr::platform
