#include "core/engine/codecs/profile_tags.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace velmora::engine::detail {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24), p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8), p[3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t sig(const char (&s)[5]) {
  return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
         std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// What Little CMS reads when it builds a transform and when it decides which tables a profile has:
// the intents' tables (8/16-bit and floating point), the matrix-shaper's colorants and curves, grey's
// curve, the white and black points, the adaptation matrix, named colours and colorant tables, and
// the coding-independent code points.
constexpr std::uint32_t kRead[] = {
    sig("A2B0"), sig("A2B1"), sig("A2B2"), sig("B2A0"), sig("B2A1"), sig("B2A2"), sig("D2B0"), sig("D2B1"),
    sig("D2B2"), sig("D2B3"), sig("B2D0"), sig("B2D1"), sig("B2D2"), sig("B2D3"), sig("rXYZ"), sig("gXYZ"),
    sig("bXYZ"), sig("rTRC"), sig("gTRC"), sig("bTRC"), sig("kTRC"), sig("wtpt"), sig("bkpt"), sig("chad"),
    sig("arts"), sig("lumi"), sig("chrm"), sig("ncl2"), sig("clrt"), sig("clro"), sig("cicp"), sig("MHC2"),
};

bool read_by_conversions(std::uint32_t signature) {
  return std::find(std::begin(kRead), std::end(kRead), signature) != std::end(kRead);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> conversion_tags_only(std::span<const std::uint8_t> profile,
                                                              std::size_t most) {
  constexpr std::size_t kHeader = 128, kEntry = 12;
  if (profile.size() < kHeader + 4 || be32(profile.data()) != profile.size()) return std::nullopt;
  const std::uint64_t tags = be32(profile.data() + kHeader);
  if (kHeader + 4 + tags * kEntry > profile.size()) return std::nullopt;
  struct Tag {
    std::uint32_t signature, offset, size;
  };
  std::vector<Tag> kept;
  bool dropped = false;
  for (std::uint64_t i = 0; i < tags; ++i) {
    const std::uint8_t* e = profile.data() + kHeader + 4 + i * kEntry;
    const Tag tag{be32(e), be32(e + 4), be32(e + 8)};
    if (tag.offset > profile.size() || tag.size > profile.size() - tag.offset) return std::nullopt;
    if (read_by_conversions(tag.signature)) {
      kept.push_back(tag);
    } else {
      dropped = true;
    }
  }
  if (!dropped) return std::nullopt;
  // The header and tag table, then each kept block once (tags may share one), on 4-byte bounds.
  const std::size_t table_end = kHeader + 4 + kept.size() * kEntry;
  auto aligned = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::size_t size = table_end;
  std::set<std::pair<std::uint32_t, std::uint32_t>> blocks;
  for (const Tag& tag : kept) {
    if (blocks.insert({tag.offset, tag.size}).second) size = aligned(size) + tag.size;
  }
  if (aligned(size) > most) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(aligned(size));
  out.assign(profile.begin(), profile.begin() + kHeader);
  out.resize(table_end);
  put_be32(out.data() + kHeader, static_cast<std::uint32_t>(kept.size()));
  std::fill(out.begin() + 84, out.begin() + 100, 0);  // the profile ID no longer matches
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> placed;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Tag& tag = kept[i];
    auto [at, added] = placed.try_emplace({tag.offset, tag.size}, 0);
    if (added) {
      out.resize(aligned(out.size()));
      at->second = static_cast<std::uint32_t>(out.size());
      out.insert(out.end(), profile.begin() + tag.offset, profile.begin() + tag.offset + tag.size);
    }
    std::uint8_t* e = out.data() + kHeader + 4 + i * kEntry;
    put_be32(e, tag.signature);
    put_be32(e + 4, at->second);
    put_be32(e + 8, tag.size);
  }
  out.resize(aligned(out.size()));
  put_be32(out.data(), static_cast<std::uint32_t>(out.size()));
  return out;
}

}  // namespace velmora::engine::detail
