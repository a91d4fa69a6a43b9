// The announcements feed: strict reading, limits, normalised output, and the request itself
// against the loopback HTTPS server.

#include "src/updates/notifications.h"

#include <gtest/gtest.h>

#include "src/updates/test_support.h"

namespace velmora::updates {
namespace {

using testing::Route;
using testing::TestServer;

// Left without its closing brace so that a test can append more fields; page_with adds the brace.
const std::string kItem =
    R"({"id":"n1","title":"T","body":"B","published_at":"2025-01-01T00:00:00Z","expires_at":"2026-01-01T00:00:00Z")";
// What kItem becomes when written. Its first "null" is the version and its only "[]" the blocks,
// and the tests cut the text at those places to put in other values.
const std::string kItemOut =
    R"({"id":"n1","title":"T","body":"B","published_at":"2025-01-01T00:00:00Z","expires_at":"2026-01-01T00:00:00Z",)"
    R"("version":null,"category":null,"blocks":[]})";

// `item_tail` is either empty or starts with a comma, as in `,"version":0`, because it directly
// follows the last field of kItem.
std::string page_with(const std::string& item_tail) {
  return R"({"items":[)" + kItem + item_tail + R"(}],"next_cursor":"c"})";
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A depth of 2 gives "[[]]": the innermost array is empty, so the depth equals the number of
// opening brackets.
std::string nested_arrays(size_t depth) {
  return repeat("[", depth) + repeat("]", depth);
}

// Compares the written text instead of the fields, so each case covers reading and writing
// together. Where a value differs from kItemOut, the expected text is its start up to that value,
// followed by the new ending.
TEST(NotificationsReading, AcceptsAndNormalises) {
  struct Case {
    std::string body;
    std::string written;
  } cases[] = {
      {R"({"items":[],"next_cursor":""})", R"({"items":[],"next_cursor":""})"},
      {R"(  {"next_cursor":"x","items":[]} )"
       "\r\n\t",
       R"({"items":[],"next_cursor":"x"})"},
      {page_with(""), R"({"items":[)" + kItemOut + R"(],"next_cursor":"c"})"},
      // Unknown keys vanish at both levels, also when repeated or deeply nested.
      {R"({"extra":1,"items":[)" + kItem + R"(,"x":{"y":[1,2]},"x":)" + nested_arrays(10000) +
           R"(}],"extra":2,"next_cursor":"c"})",
       R"({"items":[)" + kItemOut + R"(],"next_cursor":"c"})"},
      {page_with(R"(,"version":0)"), R"({"items":[)" + kItemOut.substr(0, kItemOut.find("null")) +
                                         R"(0,"category":null,"blocks":[]}],"next_cursor":"c"})"},
      {page_with(R"(,"version":4294967295,"category":"news","blocks":[])"),
       R"({"items":[)" + kItemOut.substr(0, kItemOut.find("null")) +
           R"(4294967295,"category":"news","blocks":[]}],"next_cursor":"c"})"},
      {page_with(R"(,"version":null,"category":null)"),
       R"({"items":[)" + kItemOut + R"(],"next_cursor":"c"})"},
      // Array forms of both records; an item array may end after its fifth element.
      {R"([[],"c"])", R"({"items":[],"next_cursor":"c"})"},
      {R"([[["n1","T","B","2025-01-01T00:00:00Z","2026-01-01T00:00:00Z"]],"c"])",
       R"({"items":[)" + kItemOut + R"(],"next_cursor":"c"})"},
      {R"([[["i","t","b","p","e",7,"cat",[1]]],""])",
       R"({"items":[{"id":"i","title":"t","body":"b","published_at":"p","expires_at":"e","version":7,)"
       R"("category":"cat","blocks":[1]}],"next_cursor":""})"},
      // Blocks are rewritten from their values: sorted keys, last of repeated keys, no white space.
      {page_with(R"(,"blocks":[ {"b" : 1, "a" : [1.5, -2, 18446744073709551615, 0.1, true, null]}, )"
                 R"({"k":1,"k":"last"}, "\u00e9\n" ])"),
       R"({"items":[)" + kItemOut.substr(0, kItemOut.find("[]")) +
           R"([{"a":[1.5,-2,18446744073709551615,0.1,true,null],"b":1},{"k":"last"},"é\n"]}],"next_cursor":"c"})"},
      // 127 levels: page object, items array, item object, blocks array and 123 more arrays.
      {page_with(R"(,"blocks":)" + nested_arrays(124)), R"({"items":[)" +
                                                            kItemOut.substr(0, kItemOut.find("[]")) +
                                                            nested_arrays(124) + R"(}],"next_cursor":"c"})"},
  };
  for (const auto& c : cases) {
    auto page = read_notifications(c.body);
    // Bodies are cut to 200 bytes in the messages because the nested cases run to thousands of
    // brackets.
    ASSERT_TRUE(page) << c.body.substr(0, 200) << "\n" << page.error();
    EXPECT_EQ(write_notifications(*page), c.written) << c.body.substr(0, 200);
  }
}

// Each input departs from an acceptable page in form, type, range or depth. The largest version
// that fits is 4294967295, so 4294967296 is refused, and 1.0 and 1e2 are refused although their
// values are whole. With 125 nested arrays the page object, the items array and the item object
// bring the depth to 128, one level more than the deepest accepted case.
TEST(NotificationsReading, RefusesWhatBreaksTheRules) {
  const std::string refused[] = {
      "",
      "null",
      R"({"items":[]})",
      R"({"items":[],"next_cursor":null})",
      R"({"next_cursor":""})",
      R"({"items":null,"next_cursor":""})",
      R"({"items":{},"next_cursor":""})",
      R"({"items":[],"next_cursor":"","items":[]})",
      R"({"items":[],"next_cursor":""} x)",
      "\xEF\xBB\xBF"
      R"({"items":[],"next_cursor":""})",
      R"({"items":[],"next_cursor":""}{})",
      R"({"items":[],"next_cursor":"",})",
      R"({"items":[],"next_cursor":1})",
      R"([[]])",
      R"([[],"",1])",
      R"([])",
      R"({"items":[{"title":"T","body":"B","published_at":"p","expires_at":"e"}],"next_cursor":""})",
      R"({"items":[["i","t","b","p"]],"next_cursor":""})",
      R"({"items":[["i","t","b","p","e",null,null,[],1]],"next_cursor":""})",
      R"({"items":[["i","t","b","p","e",null,null,null]],"next_cursor":""})",
      R"({"items":[5],"next_cursor":""})",
      page_with(R"(,"id":"again")"),
      page_with(R"(,"blocks":null)"),
      page_with(R"(,"blocks":{})"),
      page_with(R"(,"version":-1)"),
      page_with(R"(,"version":4294967296)"),
      page_with(R"(,"version":1.5)"),
      page_with(R"(,"version":1.0)"),
      page_with(R"(,"version":1e2)"),
      page_with(R"(,"version":"1")"),
      page_with(R"(,"category":5)"),
      page_with(R"(,"blocks":[1,])"),
      page_with(R"(,"blocks":)" + nested_arrays(125)),
      R"({"items":[{"id":null,"title":"T","body":"B","published_at":"p","expires_at":"e"}],"next_cursor":""})",
      R"({"items":[],"next_cursor":"p)"
      "\xFF"
      R"(g"})",
      R"({"items":[],"next_cursor":")",
  };
  for (const auto& body : refused) {
    // Only the refusal is checked, not the reader's message, so wording may change without
    // touching this table.
    EXPECT_FALSE(read_notifications(body)) << body.substr(0, 200);
  }
}

Notifications page_of(size_t items, const Notification& item) {
  Notifications page;
  page.items.assign(items, item);
  return page;
}

// Most limits appear as a pair, the last accepted size and the first refused one, so an off-by-one
// in either direction shows.
TEST(NotificationsValidation, HoldsItemsToTheirLimits) {
  // An item within all limits; each case changes one property of it, so a refusal can be put down
  // to that property.
  Notification base{"id", "title", "body", "p", "e", std::nullopt, std::nullopt, {}};
  // Works on a copy of `base`, so the cases cannot influence each other, and wraps it into a page
  // of one item.
  auto with = [&](auto change) {
    Notification n = base;
    change(n);
    return page_of(1, n);
  };
  // `compact_size` must be at least 4, or the unsigned subtraction wraps. For 65536 the string has
  // 65532 letters, and two brackets and two quotes make up the rest.
  auto blocks_text_of = [](size_t compact_size) {
    // ["xxxx"] is the string's length plus four bytes.
    return json::Array{json::Value(std::string(compact_size - 4, 'x'))};
  };
  struct Case {
    const char* what;
    Notifications page;
    bool valid;
  } cases[] = {
      {"100 items", page_of(100, base), true},
      {"101 items", page_of(101, base), false},
      {"title of 200 bytes", with([](Notification& n) { n.title = std::string(200, 't'); }), true},
      {"title of 201 bytes", with([](Notification& n) { n.title = std::string(201, 't'); }), false},
      {"title of 100 two-byte characters", with([](Notification& n) { n.title = repeat("é", 100); }), true},
      {"title of 101 two-byte characters", with([](Notification& n) { n.title = repeat("é", 101); }), false},
      {"body of 8000 bytes", with([](Notification& n) { n.body = std::string(8000, 'b'); }), true},
      {"body of 8001 bytes", with([](Notification& n) { n.body = std::string(8001, 'b'); }), false},
      {"40 blocks", with([](Notification& n) { n.blocks.assign(40, json::Value(1)); }), true},
      {"41 blocks", with([](Notification& n) { n.blocks.assign(41, json::Value(1)); }), false},
      {"blocks of 65536 bytes", with([&](Notification& n) { n.blocks = blocks_text_of(65536); }), true},
      {"blocks of 65537 bytes", with([&](Notification& n) { n.blocks = blocks_text_of(65537); }), false},
  };
  for (const auto& c : cases) {
    auto valid = validate_notifications(c.page);
    EXPECT_EQ(valid.has_value(), c.valid) << c.what;
    // error() may be read only when there is no value, so accepted pages skip this check.
    if (!valid) {
      EXPECT_EQ(valid.error(), "Invalid notifications") << c.what;
    }
  }
  // One oversized item refuses the whole page, wherever it stands.
  Notifications mixed = page_of(3, base);
  // The oversized item is the last of three, so validation has to go on past the good ones to find
  // it.
  mixed.items[2].title = std::string(201, 't');
  EXPECT_FALSE(validate_notifications(mixed));
}

// Limits apply to what was parsed, so escapes and white space in the source text must not change
// the outcome in either direction.
TEST(NotificationsValidation, MeasuresParsedValuesNotTheirText) {
  // 200 escapes of a two-byte character are 400 bytes of title.
  auto escaped =
      read_notifications(R"({"items":[{"id":"i","title":")" + repeat("\\u00e9", 200) +
                         R"(","body":"b","published_at":"p","expires_at":"e"}],"next_cursor":""})");
  ASSERT_TRUE(escaped);
  // Each escape takes six characters in the JSON text but two bytes once parsed, so the title is
  // 400 bytes long, twice the limit.
  EXPECT_EQ(escaped->items[0].title.size(), 400u);
  EXPECT_FALSE(validate_notifications(*escaped));
  // White space inside the blocks does not count: the compact form is exactly the limit.
  const std::string spaced_blocks = "[ \n\"" + std::string(65532, 'x') + "\" \t\n ]";
  // The text has 65542 bytes, six of them white space outside the string; without those the array
  // is 65536 bytes, which is still allowed.
  auto spaced = read_notifications(page_with(R"(,"blocks":)" + spaced_blocks));
  ASSERT_TRUE(spaced);
  EXPECT_TRUE(validate_notifications(*spaced));
}

// Runs the whole request against one server that is shared between the tests. State left on it
// would leak from one test to the next, so every test starts with a reset and sets its own routes.
class GatewayNotifications : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
  TestServer& server() { return TestServer::shared(); }
  GatewayConfig config() {
    GatewayConfig c;
    // The added slash makes the origin end in "/", while the expected targets start with a single
    // one, so these tests also cover how the origin and the path are joined.
    c.origin = server().origin() + "/";
    // Names the authority for the loopback server's certificate; the last test swaps it for a
    // foreign one and the connection fails.
    c.ca_file = server().ca_file();
    return c;
  }
  // The route is set for the path alone, without the "?after=" part that the requests carry.
  void serve(const Route& route) { server().set_route(std::string(kNotificationsPath), route); }
  void serve_body(const std::string& body) { serve({.chunks = {body}}); }
};

// An absent cursor and an empty one must produce the same target. In the others a space becomes
// "+", "&" becomes "%26", and "ż" is encoded as its two UTF-8 bytes, C5 and BC.
TEST_F(GatewayNotifications, SendsTheCursorFormEncoded) {
  serve_body(R"({"items":[],"next_cursor":"next page"})");
  struct Case {
    std::optional<std::string> after;
    std::string target;
  } cases[] = {
      {std::nullopt, "/v1/apps/velmora/notifications?after="},
      {"", "/v1/apps/velmora/notifications?after="},
      {"a b&c", "/v1/apps/velmora/notifications?after=a+b%26c"},
      {"ż=1/?", "/v1/apps/velmora/notifications?after=%C5%BC%3D1%2F%3F"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case recorded, so the count of one below belongs to this call; the
    // route is then set again.
    server().reset();
    serve_body(R"({"items":[],"next_cursor":"next page"})");
    auto result = gateway_notifications(config(), c.after);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, R"({"items":[],"next_cursor":"next page"})");
    auto requests = server().requests();
    // Ends the test if there is no request, because the lines below index the first one.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
    EXPECT_EQ(requests[0].header("Accept"), "*/*");
    EXPECT_EQ(requests[0].header("User-Agent"), "");
  }
}

// The limit of 512 counts bytes: 200 letters "é" are 400 bytes and pass, while 300 of them are 600
// bytes and fail even though there are fewer than 512 characters.
TEST_F(GatewayNotifications, LimitsTheCursorInBytes) {
  serve_body(R"({"items":[],"next_cursor":""})");
  struct Case {
    std::string after;
    bool accepted;
  } cases[] = {
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {repeat("é", 200), true},
      {repeat("é", 300), false},
  };
  for (const auto& c : cases) {
    server().reset();
    serve_body(R"({"items":[],"next_cursor":""})");
    auto result = gateway_notifications(config(), c.after);
    EXPECT_EQ(result.has_value(), c.accepted) << c.after.size();
    if (!c.accepted) {
      EXPECT_EQ(result.error(), "Invalid notification cursor");
      // A refused cursor must not reach the server at all, which shows that the length is checked
      // before the request is sent.
      EXPECT_TRUE(server().requests().empty());
    }
  }
}

// One page that combines the rules: an item in object form with an unknown key, one in array form
// with only the five required elements, and an unknown key on the page itself. In the output the
// unknown keys are gone, the absent fields are null or empty, and the keys inside blocks are
// sorted.
TEST_F(GatewayNotifications, ReturnsAFullPageNormalised) {
  const std::string body = R"({
    "items": [
      {"id": "welcome", "title": "Witaj", "body": "**Nowość**\nTekst", "published_at": "2025-03-01T09:05:00Z",
       "expires_at": "2025-04-01T00:00:00Z", "version": 3, "category": "news", "internal": {"x": 1},
       "blocks": [{"type": "image", "src": "https://halvertin.pl/media/velmora/a.png", "alt": "A"},
                  {"url": "https://halvertin.pl/apps/velmora", "type": "cta", "label": "Zobacz"}]},
      ["tip-1", "Wskazówka", "Tekst \"cytat\"", "2025-03-02", "2025-03-09"]
    ],
    "next_cursor": "opaque-2",
    "served_by": "gw-7"
  }
  )";
  serve_body(body);
  auto result = gateway_notifications(config(), std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(
      *result,
      R"({"items":[{"id":"welcome","title":"Witaj","body":"**Nowość**\nTekst",)"
      R"("published_at":"2025-03-01T09:05:00Z","expires_at":"2025-04-01T00:00:00Z","version":3,)"
      R"("category":"news","blocks":[{"alt":"A","src":"https://halvertin.pl/media/velmora/a.png",)"
      R"("type":"image"},{"label":"Zobacz","type":"cta","url":"https://halvertin.pl/apps/velmora"}]},)"
      R"({"id":"tip-1","title":"Wskazówka","body":"Tekst \"cytat\"","published_at":"2025-03-02",)"
      R"("expires_at":"2025-03-09","version":null,"category":null,"blocks":[]}],"next_cursor":"opaque-2"})");
}

// Each case names the one text a caller should see, or nothing when the page is accepted. The 204
// passes the status check and fails later, because an empty body is not JSON. The cases with a
// declared length over the limit send a small valid page, so only the header can cause the
// refusal.
TEST_F(GatewayNotifications, AnswersEachFailureWithItsText) {
  const std::string empty_page = R"({"items":[],"next_cursor":""})";
  // White space after the document is allowed, so spaces pad the page to exactly 262,144 bytes
  // without changing its meaning.
  const std::string at_limit = empty_page + std::string(kFeedBodyLimit - empty_page.size(), ' ');
  // One byte over. Sent in chunks, the first 100,000 bytes leave room for 162,144 and the
  // remaining 162,145 do not fit.
  const std::string over_limit = at_limit + " ";
  struct Case {
    const char* what;
    Route route;
    std::optional<std::string> error;  // nothing: accepted
  } cases[] = {
      {"301 is not followed",
       {.status = 301, .headers = {{"Location", "/elsewhere"}}},
       "Gateway request rejected (HTTP 301)"},
      {"302 is not followed",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       "Gateway request rejected (HTTP 302)"},
      {"404", {.status = 404, .chunks = {empty_page}}, "Gateway request rejected (HTTP 404)"},
      {"503", {.status = 503}, "Gateway request rejected (HTTP 503)"},
      {"204 with an empty body", {.status = 204, .framing = "close"}, "Invalid gateway response"},
      {"declared length at the limit", {.chunks = {at_limit}}, std::nullopt},
      {"declared length over the limit, short body",
       {.headers = {{"Content-Length", std::to_string(kFeedBodyLimit + 1)}}, .chunks = {empty_page}},
       "Gateway response too large"},
      // Lengths too large for 64 bits are over the limit too, not "no length given".
      {"declared length of 2^64, short body",
       {.headers = {{"Content-Length", "18446744073709551616"}}, .chunks = {empty_page}},
       "Gateway response too large"},
      {"declared length of 30 digits, short body",
       {.headers = {{"Content-Length", std::string(30, '9')}}, .chunks = {empty_page}},
       "Gateway response too large"},
      {"streamed body at the limit",
       {.chunks = {at_limit.substr(0, 100000), at_limit.substr(100000)}, .framing = "chunked"},
       std::nullopt},
      {"streamed body over the limit",
       {.chunks = {over_limit.substr(0, 100000), over_limit.substr(100000)}, .framing = "chunked"},
       "Gateway response too large"},
      {"body without length over the limit",
       {.chunks = {over_limit}, .framing = "close"},
       "Gateway response too large"},
      {"body cut short",
       {.chunks = {empty_page.substr(0, 10), empty_page.substr(10)}, .truncate = true},
       "Gateway response unavailable"},
      {"not JSON", {.chunks = {"<html></html>"}}, "Invalid gateway response"},
      {"101 items",
       {.chunks = {R"({"items":[)" +
                   [] {
                     std::string items;
                     // kItem lacks its closing brace, so one is added per item. All 101 items come
                     // to roughly 11,000 bytes, far below the body limit, so the item count is
                     // what fails.
                     for (int i = 0; i < 101; ++i) items += (i ? "," : "") + kItem + "}";
                     return items;
                   }() +
                   R"(],"next_cursor":""})"}},
       "Invalid notifications"},
  };
  for (const auto& c : cases) {
    server().reset();
    serve(c.route);
    // The redirect target serves a valid page, so following a redirect would succeed and the case
    // would fail visibly.
    server().set_route("/elsewhere", {.chunks = {empty_page}});
    auto result = gateway_notifications(config(), std::nullopt);
    if (c.error) {
      // Stops before error() is read from a result that holds a page.
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(result) << c.what << ": " << result.error();
      // The padded bodies must come back as the short page, since the output is written from the
      // parsed values.
      EXPECT_EQ(*result, empty_page) << c.what;
    }
    // Exactly one request per case, on failures too: no redirect is followed and nothing is tried
    // again.
    EXPECT_EQ(server().requests().size(), 1u) << c.what;
  }
}

// The first two origins are refused on their text alone, the last two while connecting. Both
// connection failures happen before a response head arrives, so they share one message.
TEST_F(GatewayNotifications, ReportsConfigurationAndConnectionFailures) {
  GatewayConfig plain = config();
  // Points at the port of the running server, so the refusal is due to the scheme and not to a
  // missing listener.
  plain.origin = "http://127.0.0.1:" + std::to_string(server().port());
  EXPECT_EQ(gateway_notifications(plain, std::nullopt).error(), "Gateway must use HTTPS");
  GatewayConfig broken = config();
  broken.origin = "gateway";
  EXPECT_EQ(gateway_notifications(broken, std::nullopt).error(), "Invalid gateway configuration");
  // Has to stand before the connection cases below, as it shows that the two bad configurations
  // sent nothing.
  EXPECT_TRUE(server().requests().empty());

  GatewayConfig closed = config();
  closed.origin = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  EXPECT_EQ(gateway_notifications(closed, std::nullopt).error(), "Gateway unavailable");
  GatewayConfig untrusted = config();
  // The server is up, but its certificate does not verify against this authority, so the request
  // fails in the TLS handshake.
  untrusted.ca_file = server().foreign_ca_file();
  EXPECT_EQ(gateway_notifications(untrusted, std::nullopt).error(), "Gateway unavailable");
}

}  // namespace
}  // namespace velmora::updates
