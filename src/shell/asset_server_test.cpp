/*
 * Checks path selection, decompression, policy building and percent decoding, first on small
 * tables made in memory and then on the table embedded in the build. The fixture compresses its
 * own texts, so a served body can be compared with its source. The last test recomputes the script
 * hashes from the served bytes, which ties the embedded table, the decoder and the policy header
 * together.
 */
#include "src/shell/asset_server.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/shell/app_config.h"

namespace velmora::shell {
namespace {

// Compresses a text as a table entry holds it. `size` goes in as the buffer's capacity and comes
// back as the compressed length, to which the buffer is then cut.
std::vector<std::uint8_t> brotli(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// Formats a digest as a policy source. The 32 bytes give 44 Base64 characters; with the 8 of
// "'sha256-" and the closing quote the result has 53.
std::string sha256_source(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  // GLib allocates this string, so g_free releases it once it has been copied.
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

// A small page: its document, a script, a style sheet, a picture, and two pages for the
// ".html" and "/index.html" fallbacks.
class AssetServerTest : public ::testing::Test {
 protected:
  AssetServerTest() {
    add("/index.html", "<!doctype html><title>t</title>");
    add("/assets/index-abc12345.js", "console.log('velmora')");
    add("/assets/index-abc12345.css", "body{}");
    add("/assets/logo-x.png", std::string("\x89PNG\r\n\x1a\n", 8));
    add("/about.html", "<p>about</p>");
    add("/docs/index.html", "<p>docs</p>");
    add("/assets/a b.js", "1");
    // The table is built only after the last add(), because its entries refer to data held in the
    // other vectors, which may move their elements while growing.
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      files_.push_back(PageAsset{paths_[i], packed_[i], texts_[i].size()});
    }
    // Refers to files_ and hashes_ without copying them, so neither may change size after this.
    assets_ = PageAssets{files_, hashes_};
  }
  void add(std::string path, std::string text) {
    paths_.push_back(std::move(path));
    packed_.push_back(brotli(text));
    texts_.push_back(std::move(text));
  }

  // paths_, texts_ and packed_ run in parallel: one index means one file in all three.
  std::vector<std::string> paths_;
  std::vector<std::string> texts_;
  std::vector<std::vector<std::uint8_t>> packed_;
  std::vector<PageAsset> files_;
  std::vector<std::string_view> hashes_ = {"'sha256-AAAA'"};
  PageAssets assets_;
  const std::string csp_ = app_config().csp;
};

// Covers exact keys, the fallbacks and encoded paths. "%2D" decodes to "-" and finds the style
// sheet, while "%zz" is no valid sequence, stays as text and ends at the index document.
TEST_F(AssetServerTest, RequestPathsSelectAssetsWithFallbacks) {
  struct Case {
    std::string_view request;
    std::string_view asset;
    std::string_view type;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/", "/index.html", "text/html"},
      {"/assets/missing-1234.js", "/index.html", "text/html"},
      {"/about", "/about.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/assets/index-abc12345.js", "/assets/index-abc12345.js", "text/javascript"},
      {"/assets/index-abc12345.css", "/assets/index-abc12345.css", "text/css"},
      {"/assets/logo-x.png", "/assets/logo-x.png", "image/png"},
      {"/assets/index%2Dabc12345.css", "/assets/index-abc12345.css", "text/css"},
      {"/assets/a%20b.js", "/assets/a b.js", "text/javascript"},
      {"/assets/%zz", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto reply = serve_page_asset(assets_, c.request, csp_);
    ASSERT_TRUE(reply.has_value()) << c.request << ": " << reply.error();
    EXPECT_EQ(reply->assetPath, c.asset) << c.request;
    EXPECT_EQ(reply->contentType, c.type) << c.request;
    // The policy must be present for HTML and absent for everything else, so both directions are
    // checked.
    EXPECT_EQ(reply->csp.has_value(), c.asset.ends_with(".html")) << c.request;
  }
}

TEST_F(AssetServerTest, BodiesAreTheDecompressedFiles) {
  // Requests each file by its own key, so no fallback can stand in for it.
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    auto reply = serve_page_asset(assets_, paths_[i], csp_);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, texts_[i]) << paths_[i];
  }
}

TEST_F(AssetServerTest, DocumentPolicyKeepsTheConfiguredDirectivesAndAddsScripts) {
  auto reply = serve_page_asset(assets_, "/", csp_);
  ASSERT_TRUE(reply.has_value() && reply->csp.has_value());
  // The configured policy has no "script-src", so the new directive is appended and the text
  // before it must stay unchanged character for character.
  EXPECT_EQ(*reply->csp, csp_ + "; script-src 'self' 'sha256-AAAA'");
  // Pins the full policy, including the site host, so it holds only for a build configured with
  // the host in this literal.
  EXPECT_EQ(csp_,
            "default-src 'self'; img-src 'self' blob: data: https://halvertin.pl/media/velmora/; "
            "style-src 'self' 'unsafe-inline'; connect-src ipc: http://ipc.localhost velmora:");
  EXPECT_EQ(csp_.size(), 164u);
}

TEST(PolicyTest, ScriptSourcesAreAddedOnce) {
  std::string_view two[] = {"'sha256-A'", "'sha256-B'"};
  EXPECT_EQ(policy_with_scripts("default-src 'self'", two),
            "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'");
  // An existing directive keeps its place and its sources: only the second hash is new, and the
  // closing ";" is not written back.
  EXPECT_EQ(policy_with_scripts("script-src 'self' 'sha256-A'; img-src data:", two),
            "script-src 'self' 'sha256-A' 'sha256-B'; img-src data:");
  // Even without hashes "'self'" is added, after the sources already there.
  EXPECT_EQ(policy_with_scripts("script-src https://x", {}), "script-src https://x 'self'");
}

// Covers cut-off sequences, which stay as text, a two-byte UTF-8 character decoded byte by byte,
// and lower-case hex digits.
TEST(PolicyTest, PercentDecoding) {
  EXPECT_EQ(percent_decode("%41%62c"), "Abc");
  EXPECT_EQ(percent_decode("%"), "%");
  EXPECT_EQ(percent_decode("a%4"), "a%4");
  EXPECT_EQ(percent_decode("%C5%BC"), "\xC5\xBC");
  EXPECT_EQ(percent_decode("%zz%2f"), "%zz/");
}

TEST(AssetServerErrorTest, WithoutADocumentEveryUnknownPathFails) {
  // Kept in a named variable because the table entry only refers to these bytes and must not
  // outlive them.
  auto packed = brotli("x");
  PageAsset only{"/assets/a.js", packed, 1};
  PageAssets assets{std::span<const PageAsset>(&only, 1), {}};
  auto reply = serve_page_asset(assets, "/nothing", "");
  ASSERT_FALSE(reply.has_value());
  // The message carries the path as requested, not the last fallback tried.
  EXPECT_EQ(reply.error(), "asset not found: /nothing");
  // The missing document matters only to fallbacks; an exact key is still served.
  EXPECT_TRUE(serve_page_asset(assets, "/assets/a.js", "").has_value());
}

// A decoder failure has to reach the caller as an error rather than as a reply with a partial
// body.
TEST(AssetServerErrorTest, CorruptStreamIsAnError) {
  const std::uint8_t junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  PageAsset doc{"/index.html", junk, 10};
  PageAssets assets{std::span<const PageAsset>(&doc, 1), {}};
  EXPECT_FALSE(serve_page_asset(assets, "/", "").has_value());
}

// The table that this build embeds: every file decompresses to its recorded size, the document is
// there, and the policy hashes are those of the scripts' own bytes.
TEST(EmbeddedPageTest, TableAndScriptHashesMatchTheFiles) {
  const PageAssets& assets = embedded_page_assets();
  std::vector<std::string> expected_hashes;
  bool has_document = false;
  for (const auto& file : assets.files) {
    auto reply = serve_page_asset(assets, file.path, app_config().csp);
    ASSERT_TRUE(reply.has_value()) << file.path;
    // Shows that the file answered for itself; a key lost to path decoding would come back as a
    // fallback instead.
    EXPECT_EQ(reply->assetPath, file.path);
    // Decompression tolerates a wrong recorded size by growing or trimming, so only this
    // comparison would reveal one.
    EXPECT_EQ(reply->body.size(), file.size) << file.path;
    if (file.path == "/index.html") has_document = true;
    if (file.path.ends_with(".js")) expected_hashes.push_back(sha256_source(reply->body));
  }
  EXPECT_TRUE(has_document);
  // Without this check, two empty lists would compare equal below and prove nothing.
  ASSERT_FALSE(expected_hashes.empty());
  std::vector<std::string> actual(assets.scriptHashes.begin(), assets.scriptHashes.end());
  // Compares order as well as content: the hashes must follow the order of the ".js" files in the
  // table.
  EXPECT_EQ(actual, expected_hashes);
  for (const auto& h : actual) EXPECT_EQ(h.size(), 53u) << h;

  auto doc = serve_page_asset(assets, "/", app_config().csp);
  ASSERT_TRUE(doc.has_value() && doc->csp.has_value());
  // Every hash must also reach the header of the served document, since that is the policy the
  // page runs under.
  for (const auto& h : actual) EXPECT_NE(doc->csp->find(h), std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
