/*
 * Formats text for messages: Quote turns a value into a double-quoted literal, and ErrnoText
 * supplies the C library's reason that PathErrorText places after the operation and path.
 */
#include "common/strings.hpp"

#include <cctype>
#include <cstring>

namespace ostrel {

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other C0 controls and DEL become two lower-case hex digits from the high and low nibble,
        // so byte 0x1b becomes \x1b; bytes from 0x80 up are copied unchanged.
        if (u < 0x20 || u == 0x7f) {
          out += "\\x";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string ErrnoText(int err) {
  // strerror_r's GNU form; the texts are the C library's, lower-cased at the
  // front the way system messages read inside our errors.
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  // The GNU form may return its own static text instead of filling buf, so the returned pointer,
  // not buf, is read.
  std::string text = s ? s : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string PathErrorText(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += ErrnoText(err);
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace ostrel
