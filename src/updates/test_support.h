#pragma once
// Test helpers: a loopback HTTPS server scripted by route files, with a certificate authority
// made at test time, and minisign keys and signatures made with libsodium.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_folder.h"

namespace velmora::updates::testing {

// One scripted answer of the test server.
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> chunks;  // the body, sent piece by piece
  // "length" (Content-Length of the whole body unless a header gives one), "chunked", or "close"
  // (no length; the end of the connection ends the body).
  std::string framing = "length";
  int delay_head_ms = 0;   // before the head is sent
  int delay_chunk_ms = 0;  // between pieces of the body
  bool truncate = false;   // the connection closes before the last piece
};

struct RecordedRequest {
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
};

class TestServer {
 public:
  // Started on first use and stopped when the test program ends.
  static TestServer& shared();

  std::string origin() const;  // "https://127.0.0.1:<port>"
  int port() const { return port_; }
  int silent_port() const { return silent_port_; }  // accepts and never answers
  const std::string& ca_file() const { return ca_file_; }
  const std::string& foreign_ca_file() const { return foreign_ca_file_; }

  void set_route(const std::string& path, const Route& route);
  // Forgets every route and every recorded request.
  void reset();
  std::vector<RecordedRequest> requests() const;

  ~TestServer();

 private:
  TestServer();
  velmora::testing::TempFolder folder_;  // removed after the server has stopped
  std::string dir_, ca_file_, foreign_ca_file_;
  int port_ = 0, silent_port_ = 0;
  int stdin_fd_ = -1;
  int pid_ = -1;
};

// A loopback port on which nothing listens.
int closed_port();

// A minisign key pair made for one test.
struct TestKey {
  std::vector<uint8_t> secret;     // libsodium's 64-byte secret key
  std::vector<uint8_t> key_id;     // 8 bytes
  std::string public_file_base64;  // the configured form: Base64 of the public-key file

  static TestKey generate();
  // The Base64 text of a signature file over `data`; `prehashed` gives the "ED" form.
  std::string sign(std::span<const uint8_t> data, bool prehashed = true,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:velmora-setup") const;
};

std::span<const uint8_t> bytes_of(const std::string& s);

// An environment variable set (or, given nothing, unset) until the end of the scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmora::updates::testing
