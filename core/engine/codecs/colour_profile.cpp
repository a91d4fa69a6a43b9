#include "core/engine/codecs/colour_profile.h"

#include <lcms2.h>
#include <lcms2_plugin.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/codecs/matrix_shaper_loop.h"
#include "core/engine/codecs/profile_limits.h"
#include "core/engine/codecs/profile_tags.h"
#include "core/png_optimiser/srgb_profile.h"

namespace velmora::engine {

namespace {

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct CurveFree {
  void operator()(cmsToneCurve* curve) const { cmsFreeToneCurve(curve); }
};
using Curve = std::unique_ptr<cmsToneCurve, CurveFree>;

constexpr cmsCIExyY kD65 = {0.3127, 0.3290, 1.0};

// Little CMS reading the bytes where they are (its own memory reader copies them first); they must
// outlive the profile.
struct SpanReader {
  cmsIOHANDLER io{};
  std::span<const std::uint8_t> bytes;

  static SpanReader& of(cmsIOHANDLER* io) { return *reinterpret_cast<SpanReader*>(io); }
  static cmsUInt32Number read(cmsIOHANDLER* io, void* buffer, cmsUInt32Number size, cmsUInt32Number count) {
    SpanReader& r = of(io);
    const std::uint64_t n = std::uint64_t{size} * count;
    if (n > r.bytes.size() - io->UsedSpace) return 0;
    std::memcpy(buffer, r.bytes.data() + io->UsedSpace, n);
    io->UsedSpace += static_cast<cmsUInt32Number>(n);
    return count;
  }
  static cmsBool seek(cmsIOHANDLER* io, cmsUInt32Number offset) {
    if (offset > of(io).bytes.size()) return FALSE;
    io->UsedSpace = offset;
    return TRUE;
  }
  static cmsBool close(cmsIOHANDLER* io) {
    delete &of(io);
    return TRUE;
  }
  static cmsUInt32Number tell(cmsIOHANDLER* io) { return io->UsedSpace; }
  static cmsBool write(cmsIOHANDLER*, cmsUInt32Number, const void*) { return FALSE; }
};
static_assert(std::is_standard_layout_v<SpanReader>);

Profile open_profile(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  auto* reader = new SpanReader;
  reader->bytes = bytes;
  reader->io.ReportedSize = static_cast<cmsUInt32Number>(bytes.size());
  reader->io.Read = SpanReader::read;
  reader->io.Seek = SpanReader::seek;
  reader->io.Close = SpanReader::close;
  reader->io.Tell = SpanReader::tell;
  reader->io.Write = SpanReader::write;
  // Closed with the profile, or here when it cannot be opened.
  return Profile(cmsOpenProfileFromIOhandlerTHR(nullptr, &reader->io));
}

Curve srgb_curve() {
  const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  return Curve(cmsBuildParametricToneCurve(nullptr, 4, params));
}

Profile srgb_grey_profile() {
  Curve curve = srgb_curve();
  return Profile(cmsCreateGrayProfile(&kD65, curve.get()));
}

// An RGB space with sRGB's primaries and a grey profile's curve on every channel: what grey pixels
// of that profile become when they are expanded to RGB.
Profile rgb_with_grey_curve(cmsHPROFILE grey) {
  auto* curve = static_cast<cmsToneCurve*>(cmsReadTag(grey, cmsSigGrayTRCTag));
  if (!curve) return nullptr;
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curves[3] = {curve, curve, curve};
  return Profile(cmsCreateRGBProfile(&kD65, &primaries, curves));
}

cmsUInt32Number lcms_format(PixelLayout layout) {
  switch (layout) {
    case PixelLayout::L8: return TYPE_GRAY_8;
    case PixelLayout::La8: return TYPE_GRAYA_8;
    case PixelLayout::Rgb8: return TYPE_RGB_8;
    case PixelLayout::Rgba8: return TYPE_RGBA_8;
    case PixelLayout::L16: return TYPE_GRAY_16;
    case PixelLayout::La16: return TYPE_GRAYA_16;
    case PixelLayout::Rgb16: return TYPE_RGB_16;
    case PixelLayout::Rgba16: return TYPE_RGBA_16;
    case PixelLayout::Rgb32F: return TYPE_RGB_FLT;
    case PixelLayout::Rgba32F: return TYPE_RGBA_FLT;
    case PixelLayout::L32F: return TYPE_GRAY_FLT;
    case PixelLayout::La32F: return TYPE_GRAYA_FLT;
  }
  return TYPE_RGB_8;
}

std::shared_ptr<const ColourTransform> make_transform(cmsHPROFILE from, cmsUInt32Number in_format,
                                                      cmsHPROFILE to, cmsUInt32Number out_format) {
  if (!from || !to) return nullptr;
  // No cache of the last pixel: the transform is shared by the threads of a job.
  cmsHTRANSFORM transform =
      cmsCreateTransform(from, in_format, to, out_format, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE);
  if (!transform) return nullptr;
  return std::make_shared<const ColourTransform>(transform);
}

// True when the transform leaves 8-bit ramps of `channels` samples as they are: grey, and for RGB
// each primary on its own.
bool keeps_ramps(const ColourTransform& transform, int channels) {
  std::vector<std::uint8_t> ramps;
  for (int part = 0; part < (channels == 1 ? 1 : 4); ++part) {
    for (int v = 0; v < 256; ++v) {
      for (int c = 0; c < channels; ++c)
        ramps.push_back(static_cast<std::uint8_t>(part == 0 || part == c + 1 ? v : 0));
    }
  }
  std::vector<std::uint8_t> out(ramps.size());
  transform.run(ramps.data(), out.data(), static_cast<std::uint32_t>(ramps.size() / channels));
  return out == ramps;
}

}  // namespace

struct ColourTransform::MatrixShaper8 {
  static constexpr int kSteps = 16383;  // of linear light, fine enough for sRGB's 8-bit steps near black
  int channels = 3;
  float linear[3][256];
  float matrix[3][3];
  std::uint8_t encoded[kSteps + 1];
};

namespace {

bool invert(const double m[3][3], double out[3][3]) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12) return false;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return true;
}

// The colorants of a matrix-shaper profile as the columns of its RGB-to-XYZ matrix (PCS, D50).
bool colorants(cmsHPROFILE profile, double m[3][3]) {
  const cmsTagSignature tags[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
  for (int c = 0; c < 3; ++c) {
    const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, tags[c]));
    if (!xyz) return false;
    m[0][c] = xyz->X, m[1][c] = xyz->Y, m[2][c] = xyz->Z;
  }
  return true;
}

// The fast path for 8-bit RGB from a matrix-shaper profile, or nothing when the profile is not one.
std::shared_ptr<const ColourTransform::MatrixShaper8> matrix_shaper_to_srgb(cmsHPROFILE from, int channels) {
  if (!cmsIsMatrixShaper(from)) return nullptr;
  const cmsTagSignature curves[3] = {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag};
  auto fast = std::make_shared<ColourTransform::MatrixShaper8>();
  fast->channels = channels;
  for (int c = 0; c < 3; ++c) {
    const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(from, curves[c]));
    if (!curve) return nullptr;
    for (int v = 0; v < 256; ++v) fast->linear[c][v] = cmsEvalToneCurveFloat(curve, v / 255.0f);
  }
  Profile srgb(cmsCreate_sRGBProfile());
  double source[3][3], target[3][3], inverse[3][3];
  if (!colorants(from, source) || !colorants(srgb.get(), target) || !invert(target, inverse)) return nullptr;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (int k = 0; k < 3; ++k) sum += inverse[r][k] * source[k][c];
      fast->matrix[r][c] = static_cast<float>(sum);
    }
  }
  for (int i = 0; i <= ColourTransform::MatrixShaper8::kSteps; ++i) {
    const double l = static_cast<double>(i) / ColourTransform::MatrixShaper8::kSteps;
    const double e = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    fast->encoded[i] = static_cast<std::uint8_t>(std::clamp(std::lround(e * 255.0), 0L, 255L));
  }
  return fast;
}

}  // namespace

// The grid that a CMYK profile's conversion to sRGB is sampled on: the nodes of 17 points an axis,
// as fine as the tables of press profiles; its samples RGB of 16 bits.
struct ColourTransform::CmykGrid {
  static constexpr int kPoints = 17;
  static constexpr int kFraction = 12;  // bits of the position inside a cell
  CmykSamples samples = CmykSamples::Plain8;
  // Index (((c × P + m) × P + y) × P + k) × 3: the sample of one node; a node's neighbour in K
  // is the next one, so that both planes of a cell are read from the same lines of memory.
  std::vector<std::uint16_t> rgb;
  // For 8-bit inks: each sample's cell, as the offset of its first node on one axis before the
  // axis's stride, and its position inside it.
  std::uint8_t cell[256];
  std::uint16_t position[256];
};

namespace {

using CmykGrid = ColourTransform::CmykGrid;
constexpr int kPoints = CmykGrid::kPoints;
constexpr std::int32_t kOne = 1 << CmykGrid::kFraction;

// The profile's own perceptual table, or relative colorimetric with black-point compensation when it
// has none.
cmsUInt32Number cmyk_intent(cmsHPROFILE from) {
  return cmsIsCLUT(from, INTENT_PERCEPTUAL, LCMS_USED_AS_INPUT) ? INTENT_PERCEPTUAL
                                                                : INTENT_RELATIVE_COLORIMETRIC;
}

std::shared_ptr<const CmykGrid> sample_cmyk(cmsHPROFILE from) {
  Profile srgb(cmsCreate_sRGBProfile());
  cmsHTRANSFORM transform =
      cmsCreateTransform(from, TYPE_CMYK_16, srgb.get(), TYPE_RGB_16, cmyk_intent(from),
                         cmsFLAGS_BLACKPOINTCOMPENSATION | cmsFLAGS_NOOPTIMIZE | cmsFLAGS_NOCACHE);
  if (!transform) return nullptr;
  auto grid = std::make_shared<CmykGrid>();
  constexpr std::size_t kNodes = std::size_t{kPoints} * kPoints * kPoints * kPoints;
  std::vector<std::uint16_t> nodes(kNodes * 4);
  auto level = [](int i) {
    return static_cast<std::uint16_t>((i * 65535 + (kPoints - 1) / 2) / (kPoints - 1));
  };
  std::size_t n = 0;
  for (int c = 0; c < kPoints; ++c) {
    for (int m = 0; m < kPoints; ++m) {
      for (int y = 0; y < kPoints; ++y) {
        for (int k = 0; k < kPoints; ++k, n += 4) {
          nodes[n] = level(c), nodes[n + 1] = level(m), nodes[n + 2] = level(y), nodes[n + 3] = level(k);
        }
      }
    }
  }
  grid->rgb.resize(kNodes * 3);
  cmsDoTransform(transform, nodes.data(), grid->rgb.data(), static_cast<cmsUInt32Number>(kNodes));
  cmsDeleteTransform(transform);
  return grid;
}

// The grid for inks stored as `samples`: the same nodes, and where each 8-bit sample falls.
std::shared_ptr<const CmykGrid> for_samples(const CmykGrid& nodes, CmykSamples samples) {
  auto grid = std::make_shared<CmykGrid>(nodes);
  grid->samples = samples;
  for (int v = 0; v < 256; ++v) {
    const int ink = samples == CmykSamples::Inverted8 ? 255 - v : v;
    const int at = ink * (kPoints - 1);  // in 255ths of a cell
    const int cell = std::min(at / 255, kPoints - 2);
    grid->cell[v] = static_cast<std::uint8_t>(cell);
    grid->position[v] = static_cast<std::uint16_t>(((at - cell * 255) * kOne + 127) / 255);
  }
  return grid;
}

constexpr std::int32_t kStrideK = 3, kStrideY = kPoints * 3, kStrideM = kPoints * kPoints * 3,
                       kStrideC = kPoints * kPoints * kPoints * 3;

// The tetrahedron of a cell that holds a position: the axes (0 C, 1 M, 2 Y) in the order of their
// positions inside the cell, largest first, by which of c ≥ m, m ≥ y and c ≥ y hold (two of the
// eight cannot).
struct Walk {
  std::uint8_t axis[3];
};
constexpr Walk kWalks[8] = {{{2, 1, 0}}, {{2, 1, 0}}, {{1, 2, 0}}, {{1, 0, 2}},
                            {{2, 0, 1}}, {{0, 2, 1}}, {{0, 1, 2}}, {{0, 1, 2}}};
constexpr std::int32_t kStrides[3] = {kStrideC, kStrideM, kStrideY};

// One pixel: the tetrahedron's corners in the two K planes of the cell, weighed by the positions
// (of kOne) as float, each plane interpolated and the two mixed by K's position.
inline void cmyk_pixel(const CmykGrid& g, const int cell[4], const std::int32_t position[4],
                       std::uint8_t* out) {
  const std::uint16_t* p0 =
      g.rgb.data() + cell[3] * kStrideK + cell[0] * kStrideC + cell[1] * kStrideM + cell[2] * kStrideY;
  const Walk& walk = kWalks[(position[0] >= position[1]) << 2 | (position[1] >= position[2]) << 1 |
                            (position[0] >= position[2])];
  constexpr float kScale = 1.0f / kOne;
  const float f1 = position[walk.axis[0]] * kScale, f2 = position[walk.axis[1]] * kScale,
              f3 = position[walk.axis[2]] * kScale, fk = position[3] * kScale;
  const std::uint16_t* p1 = p0 + kStrides[walk.axis[0]];
  const std::uint16_t* p2 = p1 + kStrides[walk.axis[1]];
  const std::uint16_t* p3 = p2 + kStrides[walk.axis[2]];
  for (int ch = 0; ch < 3; ++ch) {
    const float lo = p0[ch] + (p1[ch] - p0[ch]) * f1 + (p2[ch] - p1[ch]) * f2 + (p3[ch] - p2[ch]) * f3;
    const int k = ch + kStrideK;
    const float hi = p0[k] + (p1[k] - p0[k]) * f1 + (p2[k] - p1[k]) * f2 + (p3[k] - p2[k]) * f3;
    const float v = (lo + (hi - lo) * fk) * (255.0f / 65535.0f) + 0.5f;
    out[ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
  }
}

void run_cmyk(const CmykGrid& g, const void* in, void* out, std::uint32_t pixels) {
  auto* dst = static_cast<std::uint8_t*>(out);
  int cell[4];
  std::int32_t position[4];
  if (g.samples == CmykSamples::Plain16) {
    const auto* src = static_cast<const std::uint16_t*>(in);
    for (std::uint32_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
      for (int ch = 0; ch < 4; ++ch) {
        const std::uint32_t at = std::uint32_t{src[ch]} * (kPoints - 1);  // in 65535ths of a cell
        cell[ch] = std::min<int>(static_cast<int>(at / 65535), kPoints - 2);
        position[ch] = static_cast<std::int32_t>(
            ((std::uint64_t{at} - std::uint64_t(cell[ch]) * 65535) * kOne + 32767) / 65535);
      }
      cmyk_pixel(g, cell, position, dst);
    }
    return;
  }
  const auto* src = static_cast<const std::uint8_t*>(in);
  for (std::uint32_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
    for (int ch = 0; ch < 4; ++ch) cell[ch] = g.cell[src[ch]], position[ch] = g.position[src[ch]];
    cmyk_pixel(g, cell, position, dst);
  }
}

}  // namespace

void ColourTransform::Deleter::operator()(void* transform) const {
  cmsDeleteTransform(transform);
}

void ColourTransform::run(const void* in, void* out, std::uint32_t pixels) const {
  if (cmyk_) {
    run_cmyk(*cmyk_, in, out, pixels);
    return;
  }
  if (!fast_) {
    cmsDoTransform(transform_.get(), in, out, pixels);
    return;
  }
  const MatrixShaper8& f = *fast_;
  detail::run_matrix_shaper({f.linear, f.matrix, f.encoded, MatrixShaper8::kSteps, f.channels},
                            static_cast<const std::uint8_t*>(in), static_cast<std::uint8_t*>(out), pixels);
}

ProfileSpace profile_space(std::span<const std::uint8_t> profile) {
  if (profile.size() < 20) return ProfileSpace::Other;
  const char* space = reinterpret_cast<const char*>(profile.data() + 16);
  if (std::memcmp(space, "RGB ", 4) == 0) return ProfileSpace::Rgb;
  if (std::memcmp(space, "GRAY", 4) == 0) return ProfileSpace::Grey;
  if (std::memcmp(space, "CMYK", 4) == 0) return ProfileSpace::Cmyk;
  return ProfileSpace::Other;
}

namespace {

// The conversion of pixels of `layout` from an open RGB or grey profile to sRGB.
std::shared_ptr<const ColourTransform> build_srgb_transform(cmsHPROFILE from, PixelLayout layout) {
  if (!from) return nullptr;
  const cmsColorSpaceSignature space = cmsGetColorSpace(from);
  const bool grey_pixels = channel_count(layout) <= 2;
  const cmsUInt32Number format = lcms_format(layout);
  if (space == cmsSigRgbData) {
    if (grey_pixels) return nullptr;
    if (layout == PixelLayout::Rgb8 || layout == PixelLayout::Rgba8) {
      if (auto fast = matrix_shaper_to_srgb(from, channel_count(layout)))
        return std::make_shared<const ColourTransform>(std::move(fast));
    }
    Profile srgb(cmsCreate_sRGBProfile());
    return make_transform(from, format, srgb.get(), format);
  }
  if (space != cmsSigGrayData) return nullptr;
  if (grey_pixels) {
    Profile srgb_grey = srgb_grey_profile();
    return make_transform(from, format, srgb_grey.get(), format);
  }
  Profile expanded = rgb_with_grey_curve(from);
  Profile srgb(cmsCreate_sRGBProfile());
  return make_transform(expanded.get(), format, srgb.get(), format);
}

}  // namespace

// What one profile's bytes have given: the profile opened once, whether it describes sRGB, and the
// conversions built from it, by what they convert (null for one that cannot be built). Each is
// built once, under the entry's own lock, so that files of other profiles never wait on it.
struct CachedProfile {
  CachedProfile(ProfileBytes b, const ProfileBytes& from) : bytes(std::move(b)), source(from) {}

  std::mutex mutex;
  const ProfileBytes bytes;  // what Little CMS reads of the profile: a shared copy, or its cut
  // The shared copy these bytes are or were cut from, by which the files that hold it find the
  // entry without comparing bytes; guarded by the cache's lock.
  std::weak_ptr<const std::vector<std::uint8_t>> source;
  Profile profile;
  bool unreadable = false;
  std::optional<bool> srgb;
  std::optional<std::shared_ptr<const CmykGrid>> cmyk_nodes;
  std::vector<std::pair<int, std::shared_ptr<const ColourTransform>>> conversions;
  std::uint64_t built = 0;    // bytes of what has been built, as far as it is known
  std::uint64_t counted = 0;  // what the cache counts for it

  // Opened for a build and closed after it: what Little CMS reads of the tables is its own until
  // then, and the conversions keep copies of what they need.
  cmsHPROFILE open() {
    if (!profile && !unreadable) profile = open_profile(*bytes), unreadable = !profile;
    return profile.get();
  }
  template <typename Build>
  std::shared_ptr<const ColourTransform> conversion(int kind, Build build) {
    for (const auto& [k, t] : conversions) {
      if (k == kind) return t;
    }
    conversions.emplace_back(kind, build());
    profile.reset();
    // A transform holds tables of the profile's size at most; a fast path's tables are small.
    if (conversions.back().second) built += kConversionBytes + declared_table_bytes(*bytes);
    // Building read and copied the profile's tables, up to three times over: the allocator, which
    // keeps freed pages where the pixels' large blocks cannot use them, gives them back before
    // the files that wait for this entry go on to decode.
    if (bytes->size() >= kLargeProfileBytes) malloc_trim(0);
    return conversions.back().second;
  }
  std::uint64_t cost() const { return bytes->size() + built; }
  bool made_from(const ProfileBytes& shared) const { return bytes == shared || source.lock() == shared; }

  static constexpr std::uint64_t kConversionBytes = std::uint64_t{1} << 20;
  static constexpr std::size_t kLargeProfileBytes = std::size_t{1} << 20;
};

namespace {

// The profiles of the last images, by content, for a worker that runs many files carrying the same
// profile on threads of one process: within a budget of bytes that counts what each entry has
// built, the least recently used going first (one that alone is above the budget stays, as the
// latest, while it is the only one).
class ProfileCache {
 public:
  // The entry of the profile's bytes, as Little CMS reads them, made when there is none. With
  // `shared`, the copy that `profile` is, the files that hold it find the entry without comparing,
  // and the entry holds that copy rather than one of its own unless its cut is much smaller.
  std::shared_ptr<CachedProfile> find(std::span<const std::uint8_t> profile, const ProfileBytes& shared) {
    if (shared) {
      std::lock_guard lock(mutex_);
      if (auto known = find_made_from(shared)) return known;
    }
    // Little CMS reads only the tags it uses: a cut that would leave out less than a quarter of the
    // profile is not worth a copy beside the file's own.
    std::optional<std::vector<std::uint8_t>> cut =
        detail::conversion_tags_only(profile, profile.size() / 4 * 3);
    const std::span<const std::uint8_t> key = cut ? std::span<const std::uint8_t>(*cut) : profile;
    std::lock_guard lock(mutex_);
    if (shared) {
      if (auto known = find_made_from(shared)) return known;
    }
    auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) {
      return e->bytes->size() == key.size() && std::ranges::equal(*e->bytes, key);
    });
    if (found != entries_.end()) {
      entries_.splice(entries_.begin(), entries_, found);
      // The files that hold this copy find the entry by it from now on.
      if (shared) entries_.front()->source = shared;
      return entries_.front();
    }
    ProfileBytes bytes = cut      ? std::make_shared<const std::vector<std::uint8_t>>(std::move(*cut))
                         : shared ? shared
                                  : std::make_shared<const std::vector<std::uint8_t>>(key.begin(), key.end());
    entries_.push_front(std::make_shared<CachedProfile>(std::move(bytes), shared));
    entries_.front()->counted = key.size();
    held_ += key.size();
    evict();
    return entries_.front();
  }

  // `use` on the entry under its own lock, then what it has built counted.
  template <typename Use>
  auto with(const std::shared_ptr<CachedProfile>& entry, Use use) {
    std::unique_lock lock(entry->mutex);
    auto result = use(*entry);
    const std::uint64_t cost = entry->cost();
    lock.unlock();
    account(entry, cost);
    return result;
  }

 private:
  static constexpr std::size_t kMostBytes = std::size_t{96} << 20;

  // Under the lock.
  std::shared_ptr<CachedProfile> find_made_from(const ProfileBytes& shared) {
    auto found =
        std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->made_from(shared); });
    if (found == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, found);
    return entries_.front();
  }

  void account(const std::shared_ptr<CachedProfile>& entry, std::uint64_t cost) {
    std::lock_guard lock(mutex_);
    if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) return;  // already gone
    held_ = held_ - entry->counted + cost;
    entry->counted = cost;
    evict();
  }

  // Under the lock: the oldest entries go while the rest is above the budget; those in use live on
  // with their users.
  void evict() {
    while (entries_.size() > 1 && held_ > kMostBytes) {
      held_ -= entries_.back()->counted;
      entries_.pop_back();
    }
  }

  std::mutex mutex_;
  std::list<std::shared_ptr<CachedProfile>> entries_;
  std::uint64_t held_ = 0;
};

ProfileCache& profile_cache() {
  static ProfileCache cache;
  return cache;
}

constexpr int kCmykKind = 1 << 8;

bool entry_describes_srgb(CachedProfile& entry) {
  if (entry.srgb) return *entry.srgb;
  const ProfileSpace space = profile_space(*entry.bytes);
  bool srgb = false;
  if (space == ProfileSpace::Rgb || space == ProfileSpace::Grey) {
    const PixelLayout layout = space == ProfileSpace::Grey ? PixelLayout::L8 : PixelLayout::Rgb8;
    const auto transform = entry.conversion(static_cast<int>(layout),
                                            [&] { return build_srgb_transform(entry.open(), layout); });
    srgb = !transform || keeps_ramps(*transform, space == ProfileSpace::Grey ? 1 : 3);
  }
  entry.srgb = srgb;
  return srgb;
}

}  // namespace

namespace {

std::shared_ptr<CachedProfile> cached(std::span<const std::uint8_t> profile, const ProfileBytes& shared) {
  auto entry = profile_cache().find(profile, shared);
  // Known by its identity, whatever a conversion of it would give.
  if (png::is_standard_srgb_profile(profile)) {
    std::lock_guard lock(entry->mutex);
    entry->srgb = true;
  }
  return entry;
}

}  // namespace

std::shared_ptr<CachedProfile> cache_profile(std::span<const std::uint8_t> profile) {
  return cached(profile, nullptr);
}

std::shared_ptr<CachedProfile> cache_profile(const ProfileBytes& profile) {
  return cached(*profile, profile);
}

bool describes_srgb(std::span<const std::uint8_t> profile) {
  return profile_cache().with(cache_profile(profile), entry_describes_srgb);
}

std::shared_ptr<const ColourTransform> srgb_conversion(const std::shared_ptr<CachedProfile>& profile,
                                                       PixelLayout layout) {
  return profile_cache().with(profile, [&](CachedProfile& entry) -> std::shared_ptr<const ColourTransform> {
    if (entry_describes_srgb(entry)) return nullptr;
    return entry.conversion(static_cast<int>(layout),
                            [&] { return build_srgb_transform(entry.open(), layout); });
  });
}

std::shared_ptr<const ColourTransform> srgb_conversion(std::span<const std::uint8_t> profile,
                                                       PixelLayout layout) {
  return srgb_conversion(cache_profile(profile), layout);
}

std::shared_ptr<const ColourTransform> cmyk_to_srgb(const std::shared_ptr<CachedProfile>& profile,
                                                    CmykSamples samples) {
  if (!profile || profile_space(*profile->bytes) != ProfileSpace::Cmyk) return nullptr;
  return profile_cache().with(profile, [&](CachedProfile& entry) -> std::shared_ptr<const ColourTransform> {
    return entry.conversion(
        kCmykKind + static_cast<int>(samples), [&]() -> std::shared_ptr<const ColourTransform> {
          if (!entry.cmyk_nodes) {
            cmsHPROFILE from = entry.open();
            entry.cmyk_nodes = from && cmsGetColorSpace(from) == cmsSigCmykData ? sample_cmyk(from) : nullptr;
          }
          if (!*entry.cmyk_nodes) return nullptr;
          return std::make_shared<const ColourTransform>(for_samples(**entry.cmyk_nodes, samples));
        });
  });
}

std::shared_ptr<const ColourTransform> cmyk_to_srgb(std::span<const std::uint8_t> profile,
                                                    CmykSamples samples) {
  if (profile_space(profile) != ProfileSpace::Cmyk) return nullptr;
  return cmyk_to_srgb(profile_cache().find(profile, nullptr), samples);
}

}  // namespace velmora::engine
