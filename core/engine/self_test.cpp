/*
 * Puts one small black image through each listed output codec and back, and turns the outcome into
 * JSON. The first failure ends the run with an error text, so a returned result means that the
 * whole list passed, and ok keeps its default of true.
 */
#include "core/engine/self_test.h"

#include <cstring>

#include "core/base/status_macros.h"
#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"

namespace velmora::engine {

namespace {
// The JPEG encoder's default quality.
constexpr std::uint8_t kDefaultJpegQuality = 75;
}  // namespace

json::Value self_test_value(const SelfTestResult& result) {
  json::Array codecs;
  for (const std::string& name : result.codecs) codecs.emplace_back(name);
  json::Object object;
  object.insert("ok", json::Value(result.ok));
  object.insert("codecs", json::Value(std::move(codecs)));
  return json::Value(std::move(object));
}

std::expected<SelfTestResult, std::string> run_codec_self_test() {
  DecodedImage black = make_image(8, 8, PixelLayout::Rgb8);
  std::memset(black.pixels.data(), 0, black.pixels.size());
  struct Codec {
    OutputCodec codec;
    const char* name;
  };
  // This order is also the order of the names in the result.
  static constexpr Codec kOrder[] = {{OutputCodec::Jpeg, "Jpeg"},
                                     {OutputCodec::Png, "Png"},
                                     {OutputCodec::WebP, "WebP"},
                                     {OutputCodec::Tiff, "Tiff"}};
  SelfTestResult result;
  for (const Codec& c : kOrder) {
    VELMORA_TRY(auto bytes, encode_image(black, c.codec, kDefaultJpegQuality));
    VELMORA_TRY(auto decoded, decode_bytes(bytes));
    // Only the size is compared, because a lossy codec need not give back the same samples.
    if (decoded.width != 8 || decoded.height != 8) return std::unexpected("Codec roundtrip failed");
    result.codecs.emplace_back(c.name);
  }
  return result;
}

}  // namespace velmora::engine
