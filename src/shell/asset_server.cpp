/*
 * Turns a request path into a reply from the table of Brotli-compressed files. The path is
 * normalised and looked up, with fallbacks that end at the index document; the chosen file is then
 * decompressed and given a content type. HTML files also get a policy header, rebuilt from the
 * configured text with the script hashes added. No state is kept between requests, so each one
 * decompresses its file anew.
 */
#include "src/shell/asset_server.h"

#include <brotli/decode.h>

#include <memory>
#include <utility>
#include <vector>

#include "core/base/status_macros.h"
#include "core/log/log.h"

namespace velmora::shell {
namespace {

constexpr std::string_view kLogTarget = "velmora::shell::assets";

// Compares whole keys, case included, in a linear scan. The result points into the caller's table
// and is null when nothing matches.
const PageAsset* find(const PageAssets& assets, std::string_view path) {
  for (const auto& a : assets.files) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Decompresses into a buffer of the recorded size, which is only a first guess: a short one grows
// and a long one is trimmed at the end.
std::expected<std::string, std::string> decompress(const PageAsset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("out of memory");
  std::string out(asset.size, '\0');
  std::size_t in_left = asset.brotli.size();
  const std::uint8_t* in = asset.brotli.data();
  std::size_t out_left = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  for (;;) {
    auto result = BrotliDecoderDecompressStream(state.get(), &in_left, &in, &out_left, &next_out, nullptr);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // The recorded size was short; grow instead of failing.
      std::size_t used = out.size() - out_left;
      // A full 10-byte buffer grows to 4116 bytes. Resizing may move the data, so next_out is set
      // again from the count of bytes already written.
      out.resize(out.size() * 2 + 4096);
      out_left = out.size() - used;
      next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
      continue;
    }
    // Reached on a decoding error and also when the input ends before the stream does, as there is
    // no further input to supply.
    return std::unexpected("corrupt embedded asset " + std::string(asset.path));
  }
  // out_left is the unused tail, so the body ends at the last byte written.
  out.resize(out.size() - out_left);
  return out;
}

// Returns -1 for anything but a hex digit, which lets percent_decode tell a real sequence from a
// stray "%".
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 is not below 3, so
    // it is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  // Extensions are matched in lower case only.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string_view ext = path.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},     {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"css", "text/css"},      {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},   {"webp", "image/webp"},
      {"gif", "image/gif"},         {"svg", "image/svg+xml"}, {"ico", "image/x-icon"},
      {"json", "application/json"}, {"woff2", "font/woff2"},  {"woff", "font/woff"},
      {"ttf", "font/ttf"},          {"txt", "text/plain"},    {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string policy_with_scripts(std::string_view configured_csp,
                                std::span<const std::string_view> script_hashes) {
  // A vector rather than a map, so that the directives come out in the order they were read.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::string_view rest = configured_csp;
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view part = trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (part.empty()) continue;
    auto space = part.find_first_of(" \t");
    std::string name(part.substr(0, space));
    std::vector<std::string> sources;
    std::string_view values = space == std::string_view::npos ? std::string_view() : part.substr(space + 1);
    // Trimming on every round swallows runs of blanks, so the values come out separated by single
    // spaces.
    while (!(values = trim(values)).empty()) {
      auto sp = values.find_first_of(" \t");
      sources.emplace_back(values.substr(0, sp));
      values = sp == std::string_view::npos ? std::string_view() : values.substr(sp);
    }
    directives.emplace_back(std::move(name), std::move(sources));
  }
  // Taken only after parsing is complete, since adding to directives could move its elements and
  // leave this pointer dangling. The additions below grow only the inner list.
  auto* script = [&]() -> std::vector<std::string>* {
    for (auto& [name, sources] : directives) {
      if (name == "script-src") return &sources;
    }
    directives.emplace_back("script-src", std::vector<std::string>{});
    return &directives.back().second;
  }();
  auto add = [&](std::string_view source) {
    for (const auto& s : *script) {
      if (s == source) return;
    }
    script->emplace_back(source);
  };
  // Once "script-src" exists, browsers no longer apply "default-src" to scripts, so the page's own
  // origin has to be listed here too.
  add("'self'");
  for (auto hash : script_hashes) add(hash);

  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::expected<AssetReply, std::string> serve_page_asset(const PageAssets& assets,
                                                        std::string_view request_path,
                                                        std::string_view configured_csp) {
  std::string_view raw = request_path;
  // One trailing slash is dropped before decoding, so "/docs/" and "/docs" look up the same names
  // and "/" becomes empty, which selects the index document.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  if (path.starts_with('/')) path.erase(0, 1);

  const PageAsset* asset = find(assets, "/" + path);
  if (asset == nullptr) {
    // Tried in order: "/about" finds "/about.html", "/docs" finds "/docs/index.html", and the rest
    // gets the index document. A missing script is therefore answered with HTML, not an error.
    const std::string candidates[] = {path + ".html", path + "/index.html", "index.html"};
    for (const auto& candidate : candidates) {
      asset = find(assets, "/" + candidate);
      if (asset != nullptr) {
        log::write(log::Level::Debug, kLogTarget, "asset /" + path + " not found; fallback to /" + candidate);
        break;
      }
    }
  }
  if (asset == nullptr) {
    std::string error = "asset not found: " + std::string(request_path);
    log::write(log::Level::Error, kLogTarget, error);
    return std::unexpected(error);
  }
  VELMORA_TRY(auto body, decompress(*asset));

  AssetReply reply;
  reply.assetPath = std::string(asset->path);
  reply.body = std::move(body);
  // Typed by the file that answered, not by the request, so "/settings" served from "/index.html"
  // is "text/html".
  reply.contentType = std::string(content_type_for(asset->path));
  if (asset->path.ends_with(".html")) reply.csp = policy_with_scripts(configured_csp, assets.scriptHashes);
  return reply;
}

}  // namespace velmora::shell
