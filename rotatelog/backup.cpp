/*
 * Builds and recognises the file names of rotated backups. A path is split into directory, stem
 * and extension, and a backup is named as the stem, a dash, a fixed-width UTC timestamp with
 * millisecond precision, and the extension. FormatStamp writes the one shape held in kStampShape,
 * and ParseStamp reads only that shape back. BackupTime uses the parser, through StampBetween, to
 * pick backups and their ".gz" forms out of a directory listing and to reject every other name.
 */
#include "rotatelog/backup.hpp"

#include <chrono>

#include "common/path.hpp"

namespace ostrel::rotatelog {
namespace {

// Each '0' marks a place that must hold a decimal digit, and every other character must match
// exactly; the 23-character length fixes the stamp's width in every name.
constexpr std::string_view kStampShape = "0000-00-00T00-00-00.000";

// Fills exactly `width` characters from the right and pads with zeros, so 7 with width 2 gives
// "07"; digits beyond the width are dropped.
void AppendDigits(std::string& out, long long value, int width) {
  char buf[24];
  int i = width;
  buf[i] = '\0';
  while (i > 0) {
    buf[--i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Does no digit check of its own: ParseStamp calls it only after every position has matched the
// shape.
int ReadDigits(std::string_view text, std::size_t pos, std::size_t width) {
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) v = v * 10 + (text[i] - '0');
  return v;
}

std::optional<std::int64_t> StampBetween(std::string_view fileName, std::string_view prefix,
                                         std::string_view suffix) {
  // The exact-length test comes first, so prefix and suffix cannot overlap and the stamp slice is
  // exact: with "app-" and ".log" only 4 + 23 + 4 = 31-character names go on.
  if (fileName.size() != prefix.size() + kStampShape.size() + suffix.size()) return std::nullopt;
  if (!fileName.starts_with(prefix) || !fileName.ends_with(suffix)) return std::nullopt;
  return ParseStamp(fileName.substr(prefix.size(), kStampShape.size()));
}

}  // namespace

LogName SplitLogPath(std::string_view path) {
  LogName n;
  n.dir = DirName(path);
  const auto slash = path.rfind('/');
  // Only the last path component is searched for a dot, so dots in directory names never split;
  // "/srv/.hidden" gives an empty stem.
  const std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  const auto dot = base.rfind('.');
  if (dot == std::string::npos) {
    n.stem = base;
  } else {
    n.stem = base.substr(0, dot);
    n.ext = base.substr(dot);
  }
  return n;
}

std::string FormatStamp(std::int64_t unixMillis) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{unixMillis}};
  // floor rather than truncation keeps the time of day non-negative for instants before the epoch.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{t - day};
  std::string s;
  s.reserve(kStampShape.size());
  AppendDigits(s, static_cast<int>(ymd.year()), 4);
  s += '-';
  AppendDigits(s, static_cast<unsigned>(ymd.month()), 2);
  s += '-';
  AppendDigits(s, static_cast<unsigned>(ymd.day()), 2);
  s += 'T';
  AppendDigits(s, tod.hours().count(), 2);
  s += '-';
  AppendDigits(s, tod.minutes().count(), 2);
  s += '-';
  AppendDigits(s, tod.seconds().count(), 2);
  s += '.';
  AppendDigits(s, tod.subseconds().count(), 3);
  return s;
}

std::optional<std::int64_t> ParseStamp(std::string_view text) {
  if (text.size() != kStampShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char want = kStampShape[i];
    const char c = text[i];
    if (want == '0' ? (c < '0' || c > '9') : c != want) return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day ymd{year{ReadDigits(text, 0, 4)}, month{static_cast<unsigned>(ReadDigits(text, 5, 2))},
                           day{static_cast<unsigned>(ReadDigits(text, 8, 2))}};
  const int h = ReadDigits(text, 11, 2);
  const int m = ReadDigits(text, 14, 2);
  const int s = ReadDigits(text, 17, 2);
  const int ms = ReadDigits(text, 20, 3);
  // The shape check limits each field to its digit count, so ok() rejects dates like February 29
  // in a common year or month 13, and the bounds here reject the remaining times; milliseconds
  // cannot pass 999.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  const auto t = sys_days{ymd} + hours{h} + minutes{m} + seconds{s} + milliseconds{ms};
  return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::string BackupPath(const LogName& name, std::int64_t unixMillis) {
  std::string file = name.stem;
  file += '-';
  file += FormatStamp(unixMillis);
  file += name.ext;
  return JoinPath(name.dir, file);
}

std::optional<std::int64_t> BackupTime(const LogName& name, std::string_view fileName) {
  const std::string prefix = name.stem + "-";
  // A plain backup is tried first; failing that, exactly one ".gz" is removed, so a name ending in
  // ".gz.gz" is still rejected.
  if (auto t = StampBetween(fileName, prefix, name.ext)) return t;
  if (!fileName.ends_with(kCompressSuffix)) return std::nullopt;
  fileName.remove_suffix(kCompressSuffix.size());
  return StampBetween(fileName, prefix, name.ext);
}

}  // namespace ostrel::rotatelog
