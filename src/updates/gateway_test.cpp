// The gateway address rules and the gateway client against the loopback HTTPS server.

#include "src/updates/gateway.h"

#include <gtest/gtest.h>

#include "src/updates/test_support.h"

namespace velmora::updates {
namespace {

using testing::Route;
using testing::TestServer;

// The expected addresses show what parsing and serialising change: scheme and host become lower
// case, the default port 443 disappears, another port stays, and a path prefix is kept without its
// trailing slashes.
TEST(GatewayUrl, FormsAddressesFromTheOrigin) {
  struct Case {
    const char* origin;
    const char* url;
  } cases[] = {
      {"https://gateway.example.com", "https://gateway.example.com/v1/x"},
      {"HTTPS://GATEWAY.Example.com", "https://gateway.example.com/v1/x"},
      {"https://gateway.example.com:443", "https://gateway.example.com/v1/x"},
      {"https://gateway.example.com:8443/", "https://gateway.example.com:8443/v1/x"},
      {"https://gateway.example.com///", "https://gateway.example.com/v1/x"},
      {"https://gateway.example.com/prefix//", "https://gateway.example.com/prefix/v1/x"},
      {"https://127.0.0.1:9/base", "https://127.0.0.1:9/base/v1/x"},
  };
  for (const auto& c : cases) {
    auto url = gateway_url({.origin = c.origin}, "/v1/x");
    ASSERT_TRUE(url) << c.origin << ": " << url.error();
    EXPECT_EQ(*url, c.url) << c.origin;
  }
}

// The two messages mark two steps. Text that does not parse as a URL, such as a bare host name or
// port 99999, is an invalid configuration; a URL that parses but has another scheme, credentials,
// a query or a fragment fails the HTTPS rule.
TEST(GatewayUrl, RefusesOriginsThatAreNotPlainHttps) {
  struct Case {
    const char* origin;
    const char* error;
  } cases[] = {
      {"http://gateway.example.com", "Gateway must use HTTPS"},
      {"https://user@gateway.example.com", "Gateway must use HTTPS"},
      {"https://:secret@gateway.example.com", "Gateway must use HTTPS"},
      {"https://gateway.example.com/?", "Gateway must use HTTPS"},
      {"https://gateway.example.com/#", "Gateway must use HTTPS"},
      {"https://gateway.example.com/?a=b", "Gateway must use HTTPS"},
      {"mailto:gateway@example.com", "Gateway must use HTTPS"},
      {"wss://gateway.example.com", "Gateway must use HTTPS"},
      {"gateway.example.com", "Invalid gateway configuration"},
      {"not a url", "Invalid gateway configuration"},
      {"", "Invalid gateway configuration"},
      {"https://", "Invalid gateway configuration"},
      {"https://gateway.example.com:99999", "Invalid gateway configuration"},
  };
  for (const auto& c : cases) {
    auto url = gateway_url({.origin = c.origin}, "/v1/x");
    ASSERT_FALSE(url) << c.origin << " gave " << *url;
    EXPECT_EQ(url.error(), c.error) << c.origin;
  }
}

// Only builds the client and reads back its configuration, so no connection is made.
TEST(GatewayClient, HasTheGatewayTimeOuts) {
  auto client = gateway_client(default_gateway_config());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->config().timeout, std::chrono::seconds(15));
  EXPECT_EQ(client->config().connect_timeout, std::chrono::seconds(5));
  EXPECT_FALSE(client->config().follow_redirects);
  EXPECT_TRUE(client->config().user_agent.empty());
}

// Runs real exchanges against one server shared by the tests; each test begins with a reset so
// that routes and recorded requests do not carry over.
class GatewayExchange : public ::testing::Test {
 protected:
  void SetUp() override { server().reset(); }
  TestServer& server() { return TestServer::shared(); }
  GatewayConfig config() {
    GatewayConfig c;
    c.origin = server().origin();
    // The test server's certificate is accepted only because its own authority is named here.
    c.ca_file = server().ca_file();
    return c;
  }

  struct Outcome {
    std::expected<void, HttpFailure> result;
    long status = 0;
    std::string body;
    bool head_seen = false;
  };
  // Performs one GET and records what the handlers saw, so a test can compare the reported failure
  // stage with whether a head arrived. The handlers return true throughout, so they never end an
  // exchange themselves.
  Outcome fetch(const GatewayConfig& c, const std::string& path) {
    Outcome out;
    auto client = gateway_client(c);
    EXPECT_TRUE(client);
    HttpHandlers handlers;
    handlers.on_head = [&](const HttpResponseHead& head) {
      out.head_seen = true;
      out.status = head.status;
      return true;
    };
    handlers.on_body = [&](std::string_view piece) {
      out.body += piece;
      return true;
    };
    out.result = client->get(*gateway_url(c, path), {}, handlers);
    return out;
  }
};

// The redirect target is a working route, so following it would show up as the body "followed" and
// a second recorded request.
TEST_F(GatewayExchange, SendsNoHeadersOfItsOwnAndDoesNotFollowRedirects) {
  server().set_route("/moved", {.status = 301,
                                .reason = "Moved Permanently",
                                .headers = {{"Location", server().origin() + "/target"}},
                                .chunks = {"gone"}});
  server().set_route("/target", {.chunks = {"followed"}});
  Outcome out = fetch(config(), "/moved");
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.status, 301);
  EXPECT_EQ(out.body, "gone");
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/moved");
  // This header comes from libcurl, which sends it by default; the request itself passes an empty
  // header list.
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_EQ(requests[0].header("User-Agent"), "");
  EXPECT_EQ(requests[0].header("Cookie"), "");
}

// Goes through failures in the order of an exchange: certificate, connection, handshake, waiting
// for the head, and finally the body. Only the last two cases, where a head was received, may
// report DuringBody.
TEST_F(GatewayExchange, FailuresBeforeTheHeadAreToldApartFromBodyFailures) {
  // A server certificate from an authority the client does not trust.
  GatewayConfig foreign = config();
  foreign.ca_file = server().foreign_ca_file();
  Outcome untrusted = fetch(foreign, "/anything");
  ASSERT_FALSE(untrusted.result);
  EXPECT_EQ(untrusted.result.error().stage, HttpFailureStage::BeforeHead);
  // The handshake fails before any request is sent, so the server has nothing recorded.
  EXPECT_TRUE(server().requests().empty());

  // Nothing listens.
  GatewayConfig closed = config();
  closed.origin = "https://127.0.0.1:" + std::to_string(testing::closed_port());
  Outcome refused = fetch(closed, "/anything");
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().stage, HttpFailureStage::BeforeHead);

  // A peer that accepts and never completes the handshake runs into the connect time-out.
  GatewayConfig silent = config();
  silent.origin = "https://127.0.0.1:" + std::to_string(server().silent_port());
  // Shortened so that the connect limit ends the wait well before the 15 seconds allowed for the
  // whole exchange.
  silent.connect_timeout = std::chrono::milliseconds(300);
  Outcome stalled = fetch(silent, "/anything");
  ASSERT_FALSE(stalled.result);
  EXPECT_EQ(stalled.result.error().stage, HttpFailureStage::BeforeHead);
  EXPECT_FALSE(stalled.head_seen);

  // The whole-request time-out before the head, and while the body is still coming.
  GatewayConfig quick = config();
  // One limit of 400 ms serves both cases below, since each delay of 1500 ms exceeds it. Which
  // stage is reported depends only on where the server pauses.
  quick.timeout = std::chrono::milliseconds(400);
  server().set_route("/slow-head", {.chunks = {"x"}, .delay_head_ms = 1500});
  Outcome slow_head = fetch(quick, "/slow-head");
  ASSERT_FALSE(slow_head.result);
  EXPECT_EQ(slow_head.result.error().stage, HttpFailureStage::BeforeHead);
  server().set_route("/slow-body", {.chunks = {"a", "b"}, .delay_chunk_ms = 1500});
  Outcome slow_body = fetch(quick, "/slow-body");
  ASSERT_FALSE(slow_body.result);
  EXPECT_EQ(slow_body.result.error().stage, HttpFailureStage::DuringBody);
  // The status was recorded by on_head before the time-out struck, which shows that the head had
  // been delivered.
  EXPECT_EQ(slow_body.status, 200);

  // The connection ends before the declared length.
  server().set_route("/cut", {.chunks = {"part one", "part two"}, .truncate = true});
  // Uses the normal time-outs, so the failure comes from the early end of the connection rather
  // than from a limit.
  Outcome cut = fetch(config(), "/cut");
  ASSERT_FALSE(cut.result);
  EXPECT_EQ(cut.result.error().stage, HttpFailureStage::DuringBody);
}

}  // namespace
}  // namespace velmora::updates
