#pragma once
// The page's files as the executable carries them: each one brotli stream, keyed by the path under
// which the web view asks for it, with the CSP sources of the page's scripts.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::shell {

struct PageAsset {
  std::string_view path;                 // "/index.html", "/assets/index-….js"
  std::span<const std::uint8_t> brotli;  // the whole file, compressed
  std::size_t size = 0;                  // bytes after decompression
};

struct PageAssets {
  std::span<const PageAsset> files;
  std::span<const std::string_view> scriptHashes;  // "'sha256-…'" of every script asset
};

// The page built into this executable (generated at build time).
const PageAssets& embedded_page_assets();

}  // namespace velmora::shell
