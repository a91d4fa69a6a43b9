#pragma once
// One HTTPS GET on libcurl whose response head and body pieces are handed to the caller as they
// arrive, so that callers can judge the status and the declared length before reading the body.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::updates {

struct HttpClientConfig {
  // Whole exchange, from the start of the request until the body is read; zero means none.
  std::chrono::milliseconds timeout{0};
  // Connection, TLS handshake and proxy tunnel; zero means the library's default.
  std::chrono::milliseconds connect_timeout{0};
  bool follow_redirects = false;
  // Refuse any scheme but https, also as a redirect target.
  bool https_only = true;
  // When not empty, the only certificate authorities trusted (a PEM file); otherwise the system's.
  std::string ca_file;
  // Sent as User-Agent when not empty; otherwise no User-Agent header at all.
  std::string user_agent;
  // Abort a transfer that moves fewer than low_speed_bytes a second over low_speed_time; a zero
  // time means never.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{0};
};

struct HttpResponseHead {
  long status = 0;
  // Header lines of the final response in arrival order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpHandlers {
  // Called once with the head of the final response; returning false ends the exchange unread.
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called for each piece of the body as it arrives; returning false stops reading.
  std::function<bool(std::string_view piece)> on_body;
};

enum class HttpFailureStage {
  BeforeHead,  // no response head arrived: connection, TLS, proxy or time-out
  DuringBody,  // the head arrived but the body could not be read to its end
};

struct HttpFailure {
  HttpFailureStage stage;
  std::string message;  // the library's description
};

// The Content-Length value when it is only decimal digits, optionally after one "+", within 64 bits.
std::optional<uint64_t> declared_total(std::string_view content_length);

// An HTTP client for one request: it owns its connection and is dropped afterwards.
class HttpClient {
 public:
  // Fails when the library cannot be set up (global initialisation or handle creation).
  static std::expected<HttpClient, std::string> create(HttpClientConfig config);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  const HttpClientConfig& config() const { return config_; }

  // GET `url` with `headers` ("Name: value"). Succeeds when the exchange ran to its end or a
  // handler stopped it; fails with the stage at which the transfer broke.
  std::expected<void, HttpFailure> get(const std::string& url, const std::vector<std::string>& headers,
                                       HttpHandlers& handlers);

 private:
  struct Handle;
  HttpClient(HttpClientConfig config, std::unique_ptr<Handle> handle);

  HttpClientConfig config_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace velmora::updates
