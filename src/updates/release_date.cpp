/*
 * Turns RFC 3339 text into date fields and prints such fields again. parse_rfc3339() reads the
 * first 19 characters by position, then walks an index over the optional fraction and the required
 * zone, and succeeds only if that index stops exactly at the end of the text. The fields stay in
 * the text's own local time; nothing is converted to UTC.
 */
#include "src/updates/release_date.h"

#include <cstdio>

#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

bool digits(std::string_view s, size_t at, size_t count, int& out) {
  if (at + count > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::expected<ReleaseDate, std::string> parse_rfc3339(std::string_view s) {
  auto fail = [&] { return std::unexpected(invalid_release_date(s)); };
  ReleaseDate d;
  // The size test comes right after the year, before s[4] and later positions are read.
  if (!digits(s, 0, 4, d.year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, d.month) || s[7] != '-' ||
      !digits(s, 8, 2, d.day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, d.hour) || s[13] != ':' || !digits(s, 14, 2, d.minute) || s[16] != ':' ||
      !digits(s, 17, 2, d.second)) {
    return fail();
  }
  // The month is checked before days_in_month() uses it as an index. 2023-02-29 fails, 2024-02-29
  // passes, and a second of 60 is refused.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month) || d.hour > 23 ||
      d.minute > 59 || d.second > 59) {
    return fail();
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000. After nine digits the
    // scale is 0, so further ones add nothing.
    uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      d.nanosecond += static_cast<uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail();
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int hours = 0, minutes = 0;
    if (!digits(s, i + 1, 2, hours) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, minutes) || hours > 23 || minutes > 59) {
      return fail();
    }
    // "-05:30" gives (18000 + 1800) * -1 = -19800.
    d.offset_seconds = (hours * 3600 + minutes * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return fail();
  }
  if (i != s.size()) return fail();
  return d;
}

std::string format_release_date(const ReleaseDate& d) {
  char fraction[16];
  // Padding keeps the leading zeros: 5000000 becomes "005000000" and is then cut to "005".
  std::snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(d.nanosecond));
  std::string frac(fraction);
  while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
  int offset = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  char out[96];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %d:%02d:%02d.%s %c%02d:%02d:%02d", d.year, d.month, d.day,
                d.hour, d.minute, d.second, frac.c_str(), d.offset_seconds < 0 ? '-' : '+', offset / 3600,
                (offset / 60) % 60, offset % 60);
  return out;
}

}  // namespace velmora::updates
