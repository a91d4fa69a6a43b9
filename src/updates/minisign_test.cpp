// Minisign verification against keys and signatures made by the tests.

#include "src/updates/minisign.h"

#include <gtest/gtest.h>

#include "src/updates/test_support.h"

namespace velmora::updates {
namespace {

using testing::bytes_of;
using testing::TestKey;

// Re-encodes a signature file after `edit` changed its decoded text.
template <typename Edit>
std::string edited(const std::string& base64_file, Edit edit) {
  // The result of the decoding is used unchecked, so `base64_file` has to be decodable. Because
  // the edited text is encoded again, the outer Base64 stays well-formed and a refusal comes from
  // the edit itself.
  std::string file = *base64_decode(base64_file, true);
  edit(file);
  return base64_encode(bytes_of(file));
}

// Both forms must verify with the same parsed key, and so must a signature over no bytes at all.
TEST(Minisign, AcceptsBothSignatureForms) {
  TestKey key = TestKey::generate();
  auto public_key = parse_minisign_public_key(key.public_file_base64);
  ASSERT_TRUE(public_key) << public_key.error();
  const std::string package = "#!/bin/sh\necho installer\n";
  for (bool prehashed : {true, false}) {
    // The error is read only when the expectation fails, since the streamed message is evaluated
    // on that path alone.
    auto verified = verify_minisign(bytes_of(package), key.sign(bytes_of(package), prehashed), *public_key);
    EXPECT_TRUE(verified) << (prehashed ? "ED: " : "Ed: ") << verified.error();
  }
  const std::string empty;
  EXPECT_TRUE(verify_minisign(bytes_of(empty), key.sign(bytes_of(empty)), *public_key));
}

TEST(Minisign, RefusesTamperingAndForeignKeys) {
  TestKey key = TestKey::generate();
  TestKey foreign = TestKey::generate();
  auto public_key = *parse_minisign_public_key(key.public_file_base64);
  const std::string package = "package bytes";
  const std::string signature = key.sign(bytes_of(package));

  // One flipped byte of the package.
  std::string tampered = package;
  // Flips the lowest bit of the fourth byte, turning "k" into "j"; the length stays the same, so
  // only the content can give it away.
  tampered[3] ^= 1;
  EXPECT_EQ(verify_minisign(bytes_of(tampered), signature, public_key).error(),
            "Update signature does not match the downloaded package");
  // The check above used the default form of `sign`; this one repeats the refusal for both forms
  // by name.
  for (bool prehashed : {true, false}) {
    EXPECT_FALSE(verify_minisign(bytes_of(tampered), key.sign(bytes_of(package), prehashed), public_key));
  }

  // Signed by another key: its key id differs.
  auto foreign_result = verify_minisign(bytes_of(package), foreign.sign(bytes_of(package)), public_key);
  // Stops the test before `error()` is read from a result that holds a value.
  ASSERT_FALSE(foreign_result);
  EXPECT_TRUE(foreign_result.error().starts_with("Update signature was made with another key"))
      << foreign_result.error();

  // Another key that claims our key id still fails the signature check.
  TestKey impostor = TestKey::generate();
  // With the key id copied, the id comparison passes and the refusal has to come from the Ed25519
  // check, hence the different message below.
  impostor.key_id = key.key_id;
  EXPECT_EQ(verify_minisign(bytes_of(package), impostor.sign(bytes_of(package)), public_key).error(),
            "Update signature does not match the downloaded package");

  // The trusted comment is covered by the global signature.
  std::string changed_comment = edited(signature, [](std::string& f) {
    // Old and new text are both 20 characters long, so the file keeps its layout. The package
    // signature still holds, which leaves the global signature as the one check that can fail.
    f.replace(f.find("timestamp:1700000000"), 20, "timestamp:1800000000");
  });
  EXPECT_EQ(verify_minisign(bytes_of(package), changed_comment, public_key).error(),
            "Update signature's trusted comment does not verify");
}

TEST(Minisign, RefusesMalformedFiles) {
  TestKey key = TestKey::generate();
  auto public_key = *parse_minisign_public_key(key.public_file_base64);
  const std::string package = "data";
  const std::string good = key.sign(bytes_of(package));
  // The decoded text of a valid signature file, used further down as a public key that has the
  // wrong content.
  const std::string lines = *base64_decode(good, true);
  const std::string bad_signatures[] = {
      "",
      "not base64!",
      base64_encode(bytes_of("untrusted comment: x\n")),
      edited(good, [](std::string& f) { f.replace(0, 9, "unchecked"); }),  // no "untrusted comment:"
      edited(good, [](std::string& f) { f.replace(f.find("trusted comment: "), 17, "comment: "); }),
      edited(good, [](std::string& f) { f.replace(f.find('\n') + 1, 4, "RUBB"); }),  // algorithm bytes
      edited(good,
             [](std::string& f) {
               // Four Base64 characters carry three bytes, so removing a whole group leaves a line
               // that still decodes, only three bytes shorter.
               size_t line = f.find('\n') + 1;
               f.erase(line, 4);  // a signature line of the wrong length
             }),
  };
  for (const auto& signature : bad_signatures) {
    auto result = verify_minisign(bytes_of(package), signature, public_key);
    EXPECT_FALSE(result) << *base64_decode(signature, true);
  }

  // An empty text, one without the two lines, one with a bad second line and a whole signature
  // file all have to end in the same message.
  for (const std::string& bad_key :
       {std::string(), std::string("AAAA"), base64_encode(bytes_of("untrusted comment: k\nnot-a-key\n")),
        base64_encode(bytes_of(lines))}) {
    auto parsed = parse_minisign_public_key(bad_key);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "Invalid updater public key");
  }
}

}  // namespace
}  // namespace velmora::updates
