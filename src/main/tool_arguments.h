// An external tool's argument list kept as one template, so that a command
// reads in the code as it reaches the tool: each element is a message
// template with at most one placeholder, and the values fill the
// placeholders of the whole list in order.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace lr {

inline std::vector<std::string> FormatArguments(std::span<const std::string_view> templ,
                                                std::initializer_list<std::string_view> values) {
  std::vector<std::string> out;
  out.reserve(templ.size());
  auto next = values.begin();
  for (const std::string_view t : templ) {
    const bool placeholder = t.find("%s") != std::string_view::npos;
    if (placeholder && next != values.end()) {
      out.push_back(Format(t, {*next++}));
    } else {
      out.emplace_back(t);
    }
  }
  return out;
}

}  // namespace lr
