/*
 * Parses absolute URL text into normalised parts and writes such parts back as text. parse_url
 * cleans the input, takes the scheme, cuts off fragment and query, then passes the authority to
 * parse_authority and parse_host and the rest to parse_path. The scheme steers nearly every later
 * step: "special" ones such as https treat a backslash as a slash and have their host decoded and
 * checked as a domain or IPv4 address. The helpers share no state and report failure as message
 * text. serialize_url relies on the parts being encoded already and adds just the separators.
 */
#include "src/updates/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/base/status_macros.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

using Error = std::unexpected<std::string>;

bool is_alpha(unsigned char c) {
  // Setting bit 0x20 folds upper case onto lower case. Bytes of 0x80 and above keep their high bit
  // and so stay outside the range.
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Returns -1 for anything but a hexadecimal digit; callers test the sign before using the value.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Schemes without an entry, "file" among them, have no default, so a port given with them is never
// dropped as redundant.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Names the part of the URL being written, since each part has its own delimiters to escape. "%"
// is in none of the sets, so escapes already in the input pass through unchanged and are not
// encoded twice.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Control bytes, DEL and all non-ASCII bytes are escaped in every set; the lines below add
  // printable characters.
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0Control) return false;
  if (set == EncodeSet::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : in) {
    if (in_set(c, set)) {
      out += '%';
      // The digits are upper case: "{" is 0x7B and becomes "%7B", the spelling fill_endpoint
      // searches for.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string encoded(std::string_view in, EncodeSet set) {
  std::string out;
  append_encoded(out, in, set);
  return out;
}

// Decodes once, from left to right: "%252e" gives "%2e", not ".". A "%" without two hexadecimal
// digits after it is copied as it stands.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// IPv4 number: decimal, "0x" hexadecimal or "0" octal; nullopt when malformed. Large values
// saturate above 2^32 so that the range checks still refuse them.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // The prefix is recognised from two characters up, so a lone "0" stays decimal. "0x" with
  // nothing after it reads as 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (unsigned char c : s) {
    int d = hex_value(c);
    // Refuses digits beyond the radix, so "08" fails as octal.
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + d;
    // Capping at each step keeps the next multiplication far from overflow however long the text
    // is, and 2^33 still lies above the largest limit in parse_ipv4, 2^32.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Tells whether a host must be read as IPv4, judging by its last label alone. "a.08" qualifies and
// then fails in parse_ipv4, rather than passing as a domain name.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "1.2.3.4." is judged by "4".
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) {
    return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return hex_value(c) >= 0; });
  }
  return false;
}

// Accepts one to four numbers and writes the address as four decimal ones, so that different
// spellings of an address compare equal.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error(std::string(kInvalidIpv4));
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return Error(std::string(kInvalidIpv4));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error(std::string(kInvalidIpv4));
  }
  // The last number fills all the bytes that the earlier ones leave: below 2^32 when alone, below
  // 2^24 after one other, below 256 after three.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error(std::string(kInvalidIpv4));
  uint64_t address = numbers.back();
  // For "127.1" this adds 127 << 24 to 1, giving 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// Takes the text between the brackets and returns the shortened form with brackets. `piece` counts
// the 16-bit groups filled so far and `compress` holds the index just after the "::", if there was
// one.
std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Yields -1 past the end, so the lookaheads below need no bounds checks of their own.
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  const Error fail{std::string(kInvalidIpv6)};
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    // The "::" takes up at least one group, which stays zero, hence the increment before the index
    // is saved.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      // A second "::" would leave the lengths of both gaps undecided.
      if (compress) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(at(p)) >= 0) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits were just read as hexadecimal; step back to read them again as decimal IPv4.
      p -= length;
      // The IPv4 tail fills two groups, so at most six may come before it.
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (at(p) == -1 || !is_digit(at(p))) return fail;
        while (at(p) != -1 && is_digit(at(p))) {
          int d = at(p) - '0';
          if (v4 == -1) {
            v4 = d;
          } else if (v4 == 0) {
            // A number in the tail may not have a leading zero: "01" is refused here, whereas
            // parse_ipv4 reads it as octal.
            return fail;
          } else {
            v4 = v4 * 10 + d;
          }
          if (v4 > 255) return fail;
          ++p;
        }
        // Two numbers share a group: 192 and then 168 give 192 * 256 + 168, or 0xC0A8.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails while "1::" goes on to the
      // compression branch.
      if (at(p) == -1) return fail;
    } else if (at(p) != -1) {
      return fail;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Moves the groups written after "::" to the end, leaving zeros in the gap. For "::1", piece
    // is 2 and compress is 1, so one swap carries the 1 from index 1 to index 7.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  // The longest run of two or more zero pieces (the first of equal runs) becomes "::".
  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // A group before the gap has already written its own colon, so one more completes "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece_text;
    uint16_t v = address[i];
    // Runs at least once so that a zero group outside the gap is written as "0"; leading zeros
    // never appear.
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 15]);
      v >>= 4;
    } while (v);
    out += piece_text;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Brackets select IPv6 for every scheme. Otherwise a special scheme gets a lower-case ASCII domain
// or an IPv4 address, and any other scheme keeps its host text with case and escapes intact.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Error(std::string(kInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (unsigned char c : input) {
      if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
          c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
          c == '|') {
        return Error(std::string(kInvalidDomainCharacter));
      }
    }
    return encoded(input, EncodeSet::C0Control);
  }
  // Decoding comes before the checks, so an escaped delimiter such as "%2F" is refused like a
  // plain "/". A "%" left after decoding is refused too, which rules out double encoding.
  std::string domain = percent_decode(input);
  for (char& c : domain) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return Error(std::string(kInternationalDomain));
    c = lower(c);
  }
  if (domain.empty()) return Error(std::string(kEmptyHost));
  for (unsigned char c : domain) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|') {
      return Error(std::string(kInvalidDomainCharacter));
    }
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

std::string lowered(std::string_view s) {
  std::string t(s);
  for (char& c : t) c = lower(c);
  return t;
}

// Escaped dots count as dots, in either letter case, so "%2E%2E" steps up a directory just as ".."
// does.
bool is_single_dot(std::string_view s) {
  return s == "." || lowered(s) == "%2e";
}
bool is_double_dot(std::string_view s) {
  std::string t = lowered(s);
  return t == ".." || t == ".%2e" || t == "%2e." || t == "%2e%2e";
}

// Path segments of a hierarchical path; `in` is what follows the authority up to "?" or "#".
std::string parse_path(std::string_view in, bool special) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (!in.empty() && is_sep(in.front())) in.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (size_t i = 0;; ++i) {
    bool end = i == in.size();
    if (end || is_sep(in[i])) {
      if (is_double_dot(buffer)) {
        // Going up from the root has no effect, so "/../a" becomes "/a".
        if (!segments.empty()) segments.pop_back();
        // A final dot segment leaves an empty one behind to keep the trailing slash: "/a/b/.."
        // becomes "/a/".
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        // Empty segments are kept, so "/a//b" is unchanged and an empty path becomes "/".
        segments.push_back(buffer);
      }
      buffer.clear();
      if (end) break;
      continue;
    }
    append_encoded(buffer, in.substr(i, 1), EncodeSet::Path);
  }
  std::string path;
  for (const auto& s : segments) path += "/" + s;
  return path;
}

struct Authority {
  std::string username, password, host;
  std::optional<uint16_t> port;
};

std::expected<Authority, std::string> parse_authority(std::string_view in, std::string_view scheme,
                                                      bool special) {
  Authority a;
  std::string_view hostport = in;
  // The last "@" ends the credentials. Earlier ones belong to them and are escaped: "a@b@host" has
  // the user name "a%40b".
  if (size_t at = in.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = in.substr(0, at);
    hostport = in.substr(at + 1);
    size_t colon = userinfo.find(':');
    a.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      a.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    if (hostport.empty()) return Error(std::string(kInvalidCredentials));
  }
  std::string_view host_text = hostport;
  std::optional<std::string_view> port_text;
  size_t search_from = 0;
  // Colons inside brackets belong to the IPv6 address, so the port is sought from the closing
  // bracket on. Without one no port is split off, and parse_host refuses the text.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    search_from = close == std::string_view::npos ? hostport.size() : close;
  }
  if (size_t colon = hostport.find(':', search_from); colon != std::string_view::npos) {
    host_text = hostport.substr(0, colon);
    port_text = hostport.substr(colon + 1);
  }
  if (host_text.empty()) {
    if (special) return Error(std::string(kEmptyHost));
    // Other schemes may have an empty host, but then neither credentials nor a port, not even a
    // bare ":".
    if (port_text || !a.username.empty() || !a.password.empty()) return Error(std::string(kEmptyHost));
  }
  if (!host_text.empty()) {
    VELMORA_TRY(a.host, parse_host(host_text, special));
  }
  if (port_text && !port_text->empty()) {
    uint32_t value = 0;
    for (unsigned char c : *port_text) {
      if (!is_digit(c)) return Error(std::string(kInvalidPort));
      value = value * 10 + (c - '0');
      // Checked after each digit, so the value never grows past 655359 and cannot wrap.
      if (value > 65535) return Error(std::string(kInvalidPort));
    }
    // Port 443 is dropped for https, so URLs with and without it serialise alike. An empty port,
    // as in "host:", is treated as absent.
    if (value != default_port(scheme)) a.port = static_cast<uint16_t>(value);
  }
  return a;
}

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  // Tabs and line breaks are removed throughout, even inside the scheme or host, before anything
  // is split. `text` must outlive the views taken from it below.
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  std::string_view s = text;

  size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return Error(std::string(kRelativeUrl));
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return Error(std::string(kRelativeUrl));
  Url url;
  for (size_t k = 0; k < i; ++k) url.scheme += lower(s[k]);
  std::string_view rest = s.substr(i + 1);
  const bool special = is_special(url.scheme);

  // Split off fragment and query first; neither may hold the other's marker before it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    // Assigned even when nothing follows the "#", so an empty fragment stays distinct from an
    // absent one and serialize_url writes the marker again. The query works the same way.
    url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = encoded(rest.substr(q + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, q);
  }

  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_sep(rest[0]) && is_sep(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    if (url.scheme == "file") {
      std::string host;
      if (!authority.empty()) {
        // A file authority is read as a host alone; a port or credentials fail because parse_host
        // refuses ":" and "@".
        VELMORA_TRY(auto parsed, parse_host(authority, true));
        host = parsed == "localhost" ? "" : parsed;
      }
      url.host = host;
    } else {
      VELMORA_TRY(auto a, parse_authority(authority, url.scheme, special));
      url.username = std::move(a.username);
      url.password = std::move(a.password);
      url.host = std::move(a.host);
      url.port = a.port;
    }
  }
  if (special) {
    if (url.scheme == "file" && !url.host) url.host = "";
    url.path = parse_path(rest, true);
  } else if (has_authority || (!rest.empty() && rest.front() == '/')) {
    url.path = rest.empty() ? "" : parse_path(rest, false);
  } else {
    // With no authority and no leading slash the rest is opaque text: dots and slashes in it have
    // no meaning, as in "mailto:a@b".
    url.path = encoded(rest, EncodeSet::C0Control);
  }
  return url;
}

std::string serialize_url(const Url& url) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (url.has_credentials()) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += *url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
  } else if (url.path.starts_with("//")) {
    // Without this, a path that begins with "//" would be read as an authority the next time. The
    // scheme "x" with path "//p" is written "x:/.//p", and parse_path drops the "." again.
    out += "/.";
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace velmora::updates
