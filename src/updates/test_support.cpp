/*
 * Runs an HTTPS server for the tests as a child process and makes minisign keys and signatures.
 * The server's constructor creates short-lived certificates with openssl, starts a Python script
 * on its folder and waits for a line with two port numbers. After that the tests work through
 * files in the folder: set_route() writes one for each path, requests() reads the log, and reset()
 * clears both. ScopedVariable changes the environment of the whole process until it is destroyed.
 */
#include "src/updates/test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "src/updates/minisign.h"

extern char** environ;

namespace velmora::updates::testing {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test set-up command failed: " + command);
  }
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Turns a path with slashes into a plain file name: "/a" becomes "2f61".
std::string hex(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool iequal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The first match wins, whatever the letter case; an absent header and an empty one both give "".
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequal(k, name)) return v;
  }
  return "";
}

// Built on the first call and shared by the whole process, so routes and log carry over between
// tests until reset().
TestServer& TestServer::shared() {
  static TestServer server;
  return server;
}

TestServer::TestServer() {
  // Loopback requests must not be sent to a proxy of the machine.
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    unsetenv(name);
  }
  // A write to a pipe or socket whose reader has gone then fails with an error instead of ending
  // the test process.
  signal(SIGPIPE, SIG_IGN);
  dir_ = folder_.path();
  std::filesystem::create_directories(dir_ + "/routes");
  const std::string d = dir_ + "/";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string ca_ext =
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign";
  run("openssl req -x509 " + ec + " -keyout " + d + "ca.key -out " + d +
      "ca.pem -days 2 -subj /CN=velmora-test-ca " + ca_ext);
  run("openssl req -x509 " + ec + " -keyout " + d + "foreign.key -out " + d +
      "foreign.pem -days 2 -subj /CN=velmora-foreign-ca " + ca_ext);
  run("openssl req " + ec + " -keyout " + d + "key.pem -out " + d + "req.csr -subj /CN=127.0.0.1");
  {
    std::ofstream ext(d + "ext.cnf");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  }
  run("openssl x509 -req -in " + d + "req.csr -CA " + d + "ca.pem -CAkey " + d +
      "ca.key -CAcreateserial -out " + d + "cert.pem -days 2 -extfile " + d + "ext.cnf");
  ca_file_ = d + "ca.pem";
  foreign_ca_file_ = d + "foreign.pem";

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting pipe ends it has no use for; the dup2 actions
  // below give it its standard input and output without that flag.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::string script = std::string(VELMORA_UPDATES_TESTDATA) + "/https_server.py";
  // Debian's interpreter starts faster than a version manager's shim found first on PATH.
  std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  char* argv[] = {python.data(), script.data(), dir_.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // The parent's copy of the write end must go, or the read below would never see the end of the
  // output if the child exits early.
  close(out_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start the test server");
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  std::string line;
  char c;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  close(out_pipe[0]);
  // The line must begin with two numbers, as in "40001 40002"; a child that exits early leaves it
  // empty or short and ends up here.
  if (std::sscanf(line.c_str(), "%d %d", &port_, &silent_port_) != 2) {
    throw std::runtime_error("the test server did not start: " + line);
  }
}

TestServer::~TestServer() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaps the child, so that it is gone before the members are destroyed.
    waitpid(pid_, nullptr, 0);
  }
}

std::string TestServer::origin() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// Writes the route as one JSON object, with the chunks in base64 so that any bytes survive in JSON
// text.
void TestServer::set_route(const std::string& path, const Route& route) {
  std::ostringstream json;
  json << "{\"status\":" << route.status << ",\"reason\":" << json_string(route.reason) << ",\"headers\":[";
  for (size_t i = 0; i < route.headers.size(); ++i) {
    json << (i ? "," : "") << "[" << json_string(route.headers[i].first) << ","
         << json_string(route.headers[i].second) << "]";
  }
  json << "],\"chunks\":[";
  for (size_t i = 0; i < route.chunks.size(); ++i) {
    json << (i ? "," : "") << json_string(base64_encode(bytes_of(route.chunks[i])));
  }
  json << "],\"framing\":" << json_string(route.framing) << ",\"delay_head_ms\":" << route.delay_head_ms
       << ",\"delay_chunk_ms\":" << route.delay_chunk_ms
       << ",\"truncate\":" << (route.truncate ? "true" : "false") << "}";
  const std::string name = dir_ + "/routes/" + hex(path) + ".json";
  {
    std::ofstream out(name + ".tmp", std::ios::binary);
    out << json.str();
  }
  // The rename replaces the file in one step, so a reader finds the old route or the new one, not
  // half of one.
  std::filesystem::rename(name + ".tmp", name);
}

void TestServer::reset() {
  std::error_code ec;
  std::filesystem::remove_all(dir_ + "/routes", ec);
  std::filesystem::create_directories(dir_ + "/routes");
  std::filesystem::remove(dir_ + "/requests.log", ec);
}

std::vector<RecordedRequest> TestServer::requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ + "/requests.log", std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    RecordedRequest request;
    std::istringstream fields(line);
    std::string field;
    std::getline(fields, request.target, '\t');
    // A line of "/a", "Host: x" and "Accept:" parted by tabs gives the target "/a" and two
    // headers, the second with an empty value.
    while (std::getline(fields, field, '\t')) {
      size_t colon = field.find(':');
      if (colon == std::string::npos) continue;
      size_t value = field.find_first_not_of(' ', colon + 1);
      request.headers.emplace_back(field.substr(0, colon),
                                   value == std::string::npos ? "" : field.substr(value));
    }
    out.push_back(std::move(request));
  }
  return out;
}

// Port 0 lets the kernel pick a free port, and closing the socket leaves nothing listening there,
// so a connection is refused as long as no other program takes the port.
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// A view only: the string must outlive the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TestKey TestKey::generate() {
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  TestKey key;
  std::vector<uint8_t> pk(crypto_sign_PUBLICKEYBYTES);
  key.secret.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), key.secret.data());
  key.key_id.resize(8);
  randombytes_buf(key.key_id.data(), 8);
  // The key record is "Ed", the 8-byte id and the 32-byte public key, 42 bytes in all; the
  // finished two-line file is then encoded once more.
  std::string raw = "Ed";
  raw.append(key.key_id.begin(), key.key_id.end());
  raw.append(pk.begin(), pk.end());
  std::string file =
      "untrusted comment: minisign public key for the tests\n" + base64_encode(bytes_of(raw)) + "\n";
  key.public_file_base64 = base64_encode(bytes_of(file));
  return key;
}

std::string TestKey::sign(std::span<const uint8_t> data, bool prehashed,
                          const std::string& trusted_comment) const {
  std::vector<uint8_t> message(data.begin(), data.end());
  // The prehashed form signs the 64-byte BLAKE2b hash in place of the data and is marked "ED".
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), data.data(), data.size(), nullptr, 0);
  }
  uint8_t sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, message.data(), message.size(), secret.data());
  std::string line = prehashed ? "ED" : "Ed";
  line.append(key_id.begin(), key_id.end());
  line.append(reinterpret_cast<const char*>(sig), sizeof sig);
  // The second signature covers the first one and the trusted comment, so neither can be changed
  // alone.
  std::string global_input(reinterpret_cast<const char*>(sig), sizeof sig);
  global_input += trusted_comment;
  uint8_t global[crypto_sign_BYTES];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const uint8_t*>(global_input.data()),
                       global_input.size(), secret.data());
  std::string file = "untrusted comment: signature from the tests\n" + base64_encode(bytes_of(line)) +
                     "\ntrusted comment: " + trusted_comment + "\n" +
                     base64_encode(std::span<const uint8_t>(global, sizeof global)) + "\n";
  return base64_encode(bytes_of(file));
}

// A null `value` unsets the variable for the scope. The old text is copied, since setenv may
// invalidate what getenv returned, but `name` is kept as a pointer and must outlive the object.
ScopedVariable::ScopedVariable(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedVariable::~ScopedVariable() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

}  // namespace velmora::updates::testing
