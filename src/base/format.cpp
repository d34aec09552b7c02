/*
 * Fills a template in one pass, copying the text between placeholders and each argument in turn.
 */
#include "base/format.h"

namespace lr {

std::string Format(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  size_t extra = 0;
  for (const auto a : args) extra += a.size();
  std::string out;
  out.reserve(tmpl.size() + extra);
  auto arg = args.begin();
  size_t pos = 0;
  for (size_t p = tmpl.find('%'); p != std::string_view::npos && arg != args.end();
       p = tmpl.find('%', p + 1)) {
    if (p + 1 >= tmpl.size()) break;
    const char c = tmpl[p + 1];
    if (c != 's') continue;
    out.append(tmpl.substr(pos, p - pos));
    out.append(*arg++);
    pos = p + 2;
    // Makes the next search start exactly at pos, so both placeholders of "%s%s" are found.
    p = pos - 1;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace lr
