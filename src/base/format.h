// The one way this program fills a message template.
//
// A template is a whole message with its placeholders in place, so that a
// line an operator reads in a log is found by searching the code for its
// words: "failed to get registry value: %s". Each "%s" takes the next
// argument in order, as text (callers turn numbers into text), so every
// placeholder is written alike whatever it stands for. Every other
// character, a lone '%' and '%' before any other letter included, is copied
// as it is. Placeholders beyond the arguments stay as they are; arguments
// beyond the placeholders are ignored.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace lr {

std::string Format(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace lr
