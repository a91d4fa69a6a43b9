#pragma once
// The codec self-test: a black 8 × 8 RGB image encoded and decoded again by JPEG, PNG, WebP and
// TIFF, proving that every output codec of this build works.

#include <expected>
#include <string>
#include <vector>

#include "core/json/value.h"

namespace velmora::engine {

struct SelfTestResult {
  bool ok = true;
  std::vector<std::string> codecs;  // "Jpeg", "Png", "WebP", "Tiff" as they passed
};

// {"codecs":[…],"ok":true}
json::Value self_test_value(const SelfTestResult& result);

// Fails at the first codec that cannot encode or decode, or whose round trip changes the size
// ("Codec roundtrip failed").
std::expected<SelfTestResult, std::string> run_codec_self_test();

}  // namespace velmora::engine
