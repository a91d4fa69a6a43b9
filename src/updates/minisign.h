#pragma once
// Minisign signatures (Ed25519), the format in which update packages are signed: the plain "Ed"
// form over the data and the "ED" form over its BLAKE2b-512 digest, each with a global signature
// over the signature and its trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::updates {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// `base64_file` is the Base64 text of a public-key file: an "untrusted comment:" line and a line
// with the Base64 of "Ed", the key id and the Ed25519 key.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file);

// Verifies `data` against `base64_signature_file`, the Base64 text of a signature file (untrusted
// comment, signature line, "trusted comment: " line, global signature line). Answers the trusted
// comment, which the signature covers.
std::expected<std::string, std::string> verify_minisign(std::span<const uint8_t> data,
                                                        std::string_view base64_signature_file,
                                                        const MinisignPublicKey& key);

// The same for the file open at `fd` (read from its start): the "ED" form is read piece by piece;
// the "Ed" form needs the whole file and maps it.
std::expected<std::string, std::string> verify_minisign_file(int fd, std::string_view base64_signature_file,
                                                             const MinisignPublicKey& key);

// The value of the "file:" field of a trusted comment (tab-separated "name:value" fields, as
// minisign writes them), or nothing.
std::optional<std::string_view> signed_file_name(std::string_view trusted_comment);

// Standard Base64 with padding; white space and line ends are skipped when `lenient`.
std::expected<std::string, std::string> base64_decode(std::string_view text, bool lenient);
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace velmora::updates
