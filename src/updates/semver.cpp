/*
 * Splits a version text into numbers and identifiers and orders two parsed versions.
 * parse_semver() cuts from the right, build first, then pre-release, so that what is left must be
 * exactly three numbers. Its checks matter to compare_semver(), which compares numeric identifiers
 * as text and relies on their having no leading zeros.
 */
#include "src/updates/semver.h"

#include <algorithm>
#include <charconv>

#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, so
// that the callers' checks can refuse them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool parse_number(std::string_view s, uint64_t& out) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // A number above 18446744073709551615 does not fit; from_chars reports that in `ec`, so it is
  // refused rather than wrapped.
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&] { return std::unexpected(invalid_version(text)); };
  SemVer v;
  std::string_view core = text;
  // The build goes first because it may hold a '-': "1.0.0+a-b" has no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    for (auto id : split(v.build, '.')) {
      if (!identifier_chars(id)) return fail();
    }
    core = core.substr(0, plus);
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      // "1.0.0-01" is refused here, while "1.0.0+001" passes, as build identifiers may have
      // leading zeros.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return fail();
      v.prerelease.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto numbers = split(core, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], v.major) || !parse_number(numbers[1], v.minor) ||
      !parse_number(numbers[2], v.patch)) {
    return fail();
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.prerelease.empty() != b.prerelease.empty()) {
    return a.prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (size_t i = 0; i < std::min(a.prerelease.size(), b.prerelease.size()); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Compared as text, so identifiers too long for 64 bits still work: "9" is below "10" by
    // length, "12" above "11" by characters.
    if (xn && yn) {
      if (auto c = x.size() <=> y.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  return a.prerelease.size() <=> b.prerelease.size();
}

}  // namespace velmora::updates
