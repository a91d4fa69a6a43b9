// The pure text forms the updater and the gateway client rely on.

#include <gtest/gtest.h>

#include "src/updates/form_encoding.h"
#include "src/updates/http_status.h"
#include "src/updates/release_date.h"
#include "src/updates/semver.h"
#include "src/updates/url.h"

namespace velmora::updates {
namespace {

// Each input goes through parse_url and back through serialize_url, so a row pins both halves. An
// IPv4 host may be one number or hexadecimal parts: 2130706433 is 127 * 16777216 + 1, and in
// 0x7f.1 the last part fills the remaining three bytes, so both give 127.0.0.1. Of two equally
// long runs of zeros in an IPv6 host, the first becomes "::".
TEST(Url, SerialisesTheNormalisedForm) {
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"HTTPS://Gateway.Example.COM", "https://gateway.example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"https://example.com:0443/a", "https://example.com/a"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2e%2E/b", "https://example.com/b"},
      {"https://example.com/a b/{x}", "https://example.com/a%20b/%7Bx%7D"},
      {"https://example.com\\a\\b", "https://example.com/a/b"},
      {"https:example.com/x", "https://example.com/x"},
      {"  https://example.com/\t\nx  ", "https://example.com/x"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/#", "https://example.com/#"},
      {"https://example.com/?a='b c'", "https://example.com/?a=%27b%20c%27"},
      {"https://u:p@example.com/", "https://u:p@example.com/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://[0:0::1]:8080/", "https://[::1]:8080/"},
      {"https://[2001:db8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://example.com/ż", "https://example.com/%C5%BC"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
  };
  for (const auto& c : cases) {
    // The result is checked before it is dereferenced below, and a refusal prints the parser's own
    // message.
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(serialize_url(*url), c.href) << c.input;
  }
}

// The rows pin the exact message, because check_for_update passes it on unchanged. Several sit
// just past a limit: port 65536, IPv4 part 256, a ninth IPv6 group. %25 decodes to a percent sign,
// which no host may hold, while %41 in the test above decodes to a plain letter.
TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"", "relative URL without a base"},
      {"gateway.example.com", "relative URL without a base"},
      {"/v1/apps", "relative URL without a base"},
      {"1https://x", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://u@/", "invalid credentials"},
      {"https://example.com:65536/", "invalid port number"},
      {"https://example.com:8x/", "invalid port number"},
      {"https://exa mple.com/", "invalid domain character"},
      {"https://exa%25mple.com/", "invalid domain character"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    // The text after the assertion is evaluated only when it fails, which is when there is a URL
    // to serialise.
    ASSERT_FALSE(url) << c.input << " parsed as " << serialize_url(*url);
    EXPECT_EQ(url.error(), c.message) << c.input;
  }
}

// The parts come without their delimiters: the query is "x=1" without "?" and the fragment lacks
// "#". The host is lower-cased, but user name and password are kept as written.
TEST(Url, KeepsTheParts) {
  auto url = parse_url("https://user:pw@Example.com:8443/p/q?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "user");
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/p/q");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  auto bare = parse_url("https://example.com");
  ASSERT_TRUE(bare);
  // An absent part tests false. The normalised form above keeps a bare "?" or "#", so absent and
  // empty must stay distinguishable.
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);
  EXPECT_FALSE(bare->port);
}

// A space becomes "+", and besides letters and digits only "*", "-", "." and "_" pass unchanged,
// so even "~" is escaped. Other text is escaped byte by byte in UTF-8, which gives two escapes for
// "é".
TEST(FormEncoding, EncodesLikeTheFormSerialiser) {
  EXPECT_EQ(form_urlencode("a b&c"), "a+b%26c");
  EXPECT_EQ(form_urlencode("AZaz09*-._"), "AZaz09*-._");
  EXPECT_EQ(form_urlencode("~!'()+=/?#%"), "%7E%21%27%28%29%2B%3D%2F%3F%23%25");
  EXPECT_EQ(form_urlencode("é"), "%C3%A9");
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // already end.
  EXPECT_EQ(form_urlencode(std::string_view("\0\x7f", 2)), "%00%7F");
  // An empty value keeps its "=", so the name still reads as a pair.
  EXPECT_EQ(form_urlencode({{"after", ""}}), "after=");
  EXPECT_EQ(form_urlencode({{"a b", "c"}, {"d", "e&f"}}), "a+b=c&d=e%26f");
}

// Numeric identifiers compare as numbers, so beta.2 comes before beta.11 and 0.1.2 before 0.1.10.
// A number ranks below a word, and a pre-release below its release. The last major number is 2^64
// - 1.
TEST(SemVer, OrdersByPrecedence) {
  // Each version is older than the next one.
  const char* ascending[] = {"0.1.1",         "0.1.2-alpha",
                             "0.1.2-alpha.1", "0.1.2-alpha.beta",
                             "0.1.2-beta",    "0.1.2-beta.2",
                             "0.1.2-beta.11", "0.1.2-rc.1",
                             "0.1.2",         "0.1.10",
                             "0.2.0",         "1.0.0",
                             "10.0.0",        "18446744073709551615.0.0"};
  // Fourteen versions give thirteen neighbouring pairs, each compared both ways.
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_semver(*b, *a), std::strong_ordering::greater);
  }
  // Build metadata takes no part in precedence, so the two compare equal although their texts
  // differ.
  auto with_build = parse_semver("0.1.2+build.7");
  ASSERT_TRUE(with_build);
  EXPECT_EQ(compare_semver(*with_build, *parse_semver("0.1.2")), std::strong_ordering::equal);
}

// Leading zeros and empty identifiers are refused, and so is 2^64 as a number, rather than
// wrapping round to 0.
TEST(SemVer, RefusesMalformedVersions) {
  for (const char* text :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+",
        "1.2.3-a_b", " 1.2.3", "1.2.x", "18446744073709551616.0.0"}) {
    auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), std::string("Invalid version: ") + text);
  }
}

TEST(ReleaseDate, ShowsTheDateForm) {
  struct Case {
    const char* rfc3339;
    const char* shown;
  } cases[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-03-01t19:05:07.250z", "2025-03-01 19:05:07.25 +00:00:00"},
      {"2024-02-29 00:00:00.123456789+02:00", "2024-02-29 0:00:00.123456789 +02:00:00"},
      {"2025-12-31T23:59:59.0000000019-05:30", "2025-12-31 23:59:59.000000001 -05:30:00"},
      {"2025-01-01T00:00:00-00:00", "2025-01-01 0:00:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto date = parse_rfc3339(c.rfc3339);
    ASSERT_TRUE(date) << c.rfc3339;
    EXPECT_EQ(format_release_date(*date), c.shown);
  }
  // Each text breaks one rule, such as 29 February outside a leap year, second 60, an offset
  // without its colon, or a trailing space.
  for (const char* bad :
       {"", "2025-03-01", "2025-03-01T09:05Z", "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
        "2025-03-01T24:00:00Z", "2025-03-01T09:05:60Z", "2025-03-01T09:05:00", "2025-03-01T09:05:00.Z",
        "2025-03-01T09:05:00+0200", "2025-03-01T09:05:00Z ", "2025-03-01T09:05:00+24:00"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

// An unlisted code gives a fixed placeholder instead of an empty text, so messages built from it
// stay readable.
TEST(HttpStatus, ReasonPhrases) {
  EXPECT_EQ(status_reason(404), "Not Found");
  EXPECT_EQ(status_reason(500), "Internal Server Error");
  EXPECT_EQ(status_reason(302), "Found");
  EXPECT_EQ(status_reason(299), "<unknown status code>");
  EXPECT_EQ(status_reason(999), "<unknown status code>");
}

}  // namespace
}  // namespace velmora::updates
