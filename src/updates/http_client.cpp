/*
 * Runs a GET through libcurl's easy interface and turns its callbacks into one head call followed
 * by body pieces. HttpClient::get sets the options and lends a Transfer to the callbacks;
 * on_header collects lines until a blank one, finish_block decides whether that block is the final
 * response, and on_write passes the body on. The Transfer's two flags then tell get whether the
 * exchange succeeded, was stopped by a handler, or broke before or after the head.
 */
#include "src/updates/http_client.h"

#include <curl/curl.h>

#include <mutex>

#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

// Folds only A to Z, so the result does not depend on the locale.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool global_init() {
  static std::once_flag once;
  static bool ok = false;
  // Runs once per process even with several threads; the outcome is remembered, so a failure is
  // not tried again.
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// What the callbacks of one transfer share.
struct Transfer {
  CURL* curl = nullptr;
  const HttpClientConfig* config = nullptr;
  HttpHandlers* handlers = nullptr;
  HttpResponseHead head;
  bool head_done = false;
  bool stopped = false;  // a handler ended the exchange on purpose

  // Ends one header block; returns false when the transfer is to stop.
  bool finish_block() {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    // Interim answers and redirects that the library follows are not the final response.
    if (status >= 100 && status < 200) {
      head.headers.clear();
      return true;
    }
    // A 304 or a redirect status without Location leads nowhere, so it counts as the final
    // response even when redirects are followed.
    if (config->follow_redirects && status >= 300 && status < 400 && status != 304 &&
        head.header("Location")) {
      head.headers.clear();
      return true;
    }
    head_done = true;
    if (handlers->on_head && !handlers->on_head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Must come first, or the blank line after the trailers would call on_head a second time.
  if (t->head_done) return n;  // trailers of a chunked body
  std::string_view line(data, n);
  // A status line opens a new block, so headers from an earlier response are dropped.
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();
    return n;
  }
  // Returning fewer bytes than were given makes libcurl abort the transfer; this is how a refusal
  // by on_head takes effect.
  if (trim(line).empty()) return t->finish_block() ? n : 0;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Covers a body that arrives before a blank line has completed the head, so that on_head still
  // comes before on_body.
  if (!t->head_done && !t->finish_block()) return 0;
  if (t->handlers->on_body && !t->handlers->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

}  // namespace

std::optional<uint64_t> declared_total(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. 18446744073709551615 passes; with a
    // final 6 the limit drops to 1844674407370955160, below the value so far, and the text is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::string> HttpResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequal(key, name)) return value;
  }
  return std::nullopt;
}

// Defined here so that the header needs no libcurl types. The move operations and destructor are
// defaulted below for the same reason: unique_ptr needs the complete type to delete it.
struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpClientConfig config, std::unique_ptr<Handle> handle)
    : config_(std::move(config)), handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(HttpClientConfig config) {
  if (!global_init()) return std::unexpected(std::string(kHttpLibraryInitFailed));
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return std::unexpected(std::string(kHttpHandleNotCreated));
  return HttpClient(std::move(config), std::move(handle));
}

std::expected<void, HttpFailure> HttpClient::get(const std::string& url,
                                                 const std::vector<std::string>& headers,
                                                 HttpHandlers& handlers) {
  CURL* curl = handle_->curl;
  // Clears the options of an earlier call, whose pointers referred to that call's local variables.
  curl_easy_reset(curl);

  // libcurl does not copy the header list, so it has to outlive the transfer; the destructor frees
  // it on every return path.
  struct SList {
    curl_slist* list = nullptr;
    ~SList() { curl_slist_free_all(list); }
  } header_list;
  for (const auto& h : headers) {
    // On failure the append returns null and leaves the old list intact, so the result is checked
    // before it replaces the pointer that will be freed.
    curl_slist* next = curl_slist_append(header_list.list, h.c_str());
    if (!next) return std::unexpected(HttpFailure{HttpFailureStage::BeforeHead, std::string(kOutOfMemory)});
    header_list.list = next;
  }

  Transfer transfer;
  transfer.curl = curl;
  transfer.config = &config_;
  transfer.handlers = &handlers;
  // Starts out empty, so an empty text after a failure means libcurl gave no detail and the
  // general description is used.
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for time-outs, which would be unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Without this, a proxy's answer to CONNECT would reach on_header and be taken for the final
  // response.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, config_.https_only ? "https" : "http,https");
  // Redirects must lead to https even when https_only is off and the first address may be plain
  // http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, config_.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (config_.timeout.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(config_.timeout.count()));
  if (config_.connect_timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(config_.connect_timeout.count()));
  }
  if (config_.low_speed_time.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, config_.low_speed_bytes);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long(config_.low_speed_time.count()));
  }
  if (!config_.ca_file.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, config_.ca_file.c_str());
    // Clears the default certificate directory as well, or its authorities would be trusted
    // besides the given file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  if (!config_.user_agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, config_.user_agent.c_str());

  CURLcode rc = curl_easy_perform(curl);
  // Whatever happens next, the handlers must not be reached through this handle again.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK) {
    // A response without a body never reaches on_write, so a head still pending is delivered here.
    if (!transfer.head_done) transfer.finish_block();
    return {};
  }
  // libcurl reports a handler's refusal as an error; the flag turns it back into success.
  if (transfer.stopped) return {};
  HttpFailure failure{transfer.head_done ? HttpFailureStage::DuringBody : HttpFailureStage::BeforeHead,
                      error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc))};
  return std::unexpected(std::move(failure));
}

}  // namespace velmora::updates
