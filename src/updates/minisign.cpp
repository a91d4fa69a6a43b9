/*
 * Decodes minisign public keys and signature files and verifies Ed25519 signatures over memory or
 * an open file. Both verify functions first make libsodium ready, then parse the signature file
 * and match its key id, and only then touch the package data. check_signature verifies the data
 * and then the trusted comment, which is returned only when both hold. signed_file_name can then
 * take the file name out of that comment; it does no verification itself, so it must be given a
 * verified one.
 */
#include "src/updates/minisign.h"

#include <sodium.h>
#include <sys/mman.h>

#include <cstring>
#include <vector>

#include "core/platform/file_io.h"
#include "core/platform/file_status.h"
#include "core/platform/os_error.h"
#include "src/updates/messages.h"

namespace velmora::updates {
namespace {

// sodium_init answers 0 on first use, 1 when already initialised and -1 on failure. The static
// runs it once, even with several threads, and a failure is remembered for the life of the
// process.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, but
// blank lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a newline `end` is npos, and substr then takes the rest of the text.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads exactly 8 bytes, last one first: 01 02 03 04 05 06 07 08 becomes "0807060504030201".
std::string key_id_text(const uint8_t* id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 7; i >= 0; --i) {  // minisign shows the id as a little-endian number
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 15];
  }
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

// `lenient` skips spaces, tabs and line breaks, for whole files whose text may be wrapped; the
// lines inside them are decoded strictly. Padding is required in both modes.
std::expected<std::string, std::string> base64_decode(std::string_view text, bool lenient) {
  if (!sodium_ready()) return std::unexpected(std::string(kCryptoInitFailed));
  // Room for every full group of four plus a partial one: 56 characters reserve 45 bytes, of which
  // a public key line fills 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium can succeed and stop at the first character it
  // cannot use. Comparing `end` with the end of the text turns such trailing characters into an
  // error.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        lenient ? " \t\r\n" : nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected(std::string(kInvalidBase64));
  }
  out.resize(length);
  return out;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  // The length includes the terminating NUL that sodium_bin2base64 writes, so 3 bytes need 5
  // characters; the resize below cuts the NUL off.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Base64 is undone twice: once for the whole key file, then for its second line. Every failure
// gives the same message, whichever step refused the text.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file) {
  auto fail = [] { return std::unexpected(std::string(kInvalidUpdaterPublicKey)); };
  auto file = base64_decode(base64_file, true);
  if (!file) return fail();
  auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) return fail();
  auto raw = base64_decode(lines[1], false);
  // 42 bytes are "Ed" (2), the key id (8) and the Ed25519 key (32), hence the offsets 2 and 10
  // below. The size check must come before the copies.
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return fail();
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

namespace {

struct ParsedSignature {
  std::string signature;  // "Ed" or "ED", key id, Ed25519 signature: 74 bytes
  std::string global;     // over the signature and the trusted comment: 64 bytes
  std::string trusted_comment;
  bool prehashed = false;
};

// Checks form and key id only; no signature is verified here. The four lines needed are untrusted
// comment, signature, trusted comment and global signature; further lines are ignored.
std::expected<ParsedSignature, std::string> parse_signature(std::string_view base64_signature_file,
                                                            const MinisignPublicKey& key) {
  auto fail = [](std::string_view why) { return std::unexpected(invalid_update_signature(why)); };
  auto file = base64_decode(base64_signature_file, true);
  if (!file) return fail(kSignatureNotBase64);
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail(kNotMinisignFile);
  }
  auto signature = base64_decode(lines[1], false);
  auto global = base64_decode(lines[3], false);
  if (!signature || signature->size() != 74 || !global || global->size() != 64) {
    return fail(kMalformedSignatureLines);
  }
  ParsedSignature parsed;
  // "ED" means the signature covers a BLAKE2b-512 digest of the data, "Ed" the data itself. The
  // case of the second letter is the only difference.
  parsed.prehashed = signature->compare(0, 2, "ED") == 0;
  if (!parsed.prehashed && signature->compare(0, 2, "Ed") != 0) return fail(kUnsupportedSignatureAlgorithm);
  const auto* sig = reinterpret_cast<const uint8_t*>(signature->data());
  // The id only tells which key was used and proves nothing, but comparing it first gives a
  // clearer error than a failed signature would.
  if (std::memcmp(sig + 2, key.key_id.data(), 8) != 0) {
    return std::unexpected(signed_with_another_key(key_id_text(sig + 2), key_id_text(key.key_id.data())));
  }
  // Copied, since the lines point into `file`, which ends with this function. The prefix is
  // dropped because the global signature does not cover it.
  parsed.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  parsed.signature = std::move(*signature);
  parsed.global = std::move(*global);
  return parsed;
}

// Checks the signature over `message` (the data, or its BLAKE2b-512 digest for "ED"), then the
// global signature; answers the trusted comment.
std::expected<std::string, std::string> check_signature(ParsedSignature parsed, const unsigned char* message,
                                                        unsigned long long message_size,
                                                        const MinisignPublicKey& key) {
  // The Ed25519 signature starts at byte 10, after the 2 algorithm bytes and 8 key id bytes.
  const auto* sig = reinterpret_cast<const uint8_t*>(parsed.signature.data());
  if (crypto_sign_verify_detached(sig + 10, message, message_size, key.key.data()) != 0) {
    return std::unexpected(std::string(kSignatureDoesNotMatch));
  }
  // The global signature covers the 64 raw signature bytes followed directly by the comment text,
  // which ties the comment to this package. A comment moved over from another signature fails
  // here.
  std::string signed_comment(reinterpret_cast<const char*>(sig + 10), 64);
  signed_comment += parsed.trusted_comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(parsed.global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(std::string(kTrustedCommentUnverified));
  }
  return std::move(parsed.trusted_comment);
}

// A read-only private mapping of a whole file; empty for an empty file.
struct Mapping {
  // MAP_FAILED marks "nothing mapped", so the destructor is harmless on an empty file or a failed
  // mmap. A copy would unmap the same range twice; keep it as a local.
  void* data = MAP_FAILED;
  size_t size = 0;
  ~Mapping() {
    if (data != MAP_FAILED) ::munmap(data, size);
  }
};

}  // namespace

std::expected<std::string, std::string> verify_minisign(std::span<const uint8_t> data,
                                                        std::string_view base64_signature_file,
                                                        const MinisignPublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string(kCryptoInitFailed));
  auto parsed = parse_signature(base64_signature_file, key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->prehashed) return check_signature(std::move(*parsed), data.data(), data.size(), key);
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
  return check_signature(std::move(*parsed), digest, sizeof digest, key);
}

// Gives the same answer as verify_minisign for the same bytes. Prehashed signatures are read in
// pieces with constant memory; the others need the whole message in one block, so the file is
// mapped.
std::expected<std::string, std::string> verify_minisign_file(int fd, std::string_view base64_signature_file,
                                                             const MinisignPublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string(kCryptoInitFailed));
  auto parsed = parse_signature(base64_signature_file, key);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto read_error = [](int err) {
    return std::unexpected(cannot_read_package(platform::os_error_text(err)));
  };
  if (parsed->prehashed) {
    crypto_generichash_state state;
    // No key and a 64-byte output, as in the one-shot hash of verify_minisign; the two must agree
    // or the same package would verify in only one of them.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> buffer(1 << 16);
    // Moves on by the bytes actually received, so a short read does no harm; zero bytes means the
    // end of the file.
    for (uint64_t offset = 0;;) {
      auto got = platform::read_at(fd, buffer.data(), buffer.size(), offset);
      if (!got) return read_error(got.error());
      if (*got == 0) break;
      crypto_generichash_update(&state, buffer.data(), *got);
      offset += *got;
    }
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, digest, sizeof digest);
    return check_signature(std::move(*parsed), digest, sizeof digest, key);
  }
  auto status = platform::descriptor_status(fd);
  if (!status) return read_error(status.error());
  Mapping map;
  map.size = static_cast<size_t>(status->size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message without a
  // mapping.
  if (map.size == 0) return check_signature(std::move(*parsed), nullptr, 0, key);
  map.data = ::mmap(nullptr, map.size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map.data == MAP_FAILED) return read_error(errno);
  // `map` is released only after check_signature has returned, so the message stays readable
  // throughout.
  return check_signature(std::move(*parsed), static_cast<const unsigned char*>(map.data), map.size, key);
}

// Fields are separated by tabs and the first "file:" wins: "timestamp:1\tfile:app.bin" gives
// "app.bin". A bare "file:" gives an empty name, while nullopt means there is no such field. The
// result points into the argument.
std::optional<std::string_view> signed_file_name(std::string_view trusted_comment) {
  constexpr std::string_view kFile = "file:";
  while (!trusted_comment.empty()) {
    size_t end = trusted_comment.find('\t');
    std::string_view field = trusted_comment.substr(0, end);
    if (field.starts_with(kFile)) return field.substr(kFile.size());
    if (end == std::string_view::npos) break;
    trusted_comment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace velmora::updates
