#pragma once
// Text helpers shared by messages and definition files.

#include <string>
#include <string_view>

namespace ostrel {

// A text in double quotes with a backslash before every '"' and '\'.
// Control characters are written as escapes (\n, \t, \xNN) so that a hostile
// value can never break a log line or a message apart.
std::string Quote(std::string_view text);

// The system's reason for errno `err` in lower case, as messages carry it
// ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <reason>" for a failed file operation.
std::string PathErrorText(std::string_view op, std::string_view path, int err);

bool StartsWith(std::string_view text, std::string_view prefix);
bool EndsWith(std::string_view text, std::string_view suffix);

}  // namespace ostrel
