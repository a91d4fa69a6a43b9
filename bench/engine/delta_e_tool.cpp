// velmora_delta_e --profile NAME FILE: writes a colour profile that Little CMS makes (p3, adobe,
// prophoto, grey-1.8; lut-100: Display P3 as a 100-point RGB-to-Lab table of 6 MB, lut-100-described
// the same with a description and a copyright; cmyk-33: a press's 33-point tables, 7.4 MB) to FILE.
// velmora_delta_e REFERENCE PROFILE OUTPUT...: for each output, the mean and the 99th percentile of
// ΔE2000 between the reference's pixels seen through PROFILE (an ICC file) and the output's seen
// through its own profile, sRGB when it has none; pixels compared one for one, so the sizes match.

#include <lcms2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/ops/convert.h"
#include "testing/lut_profile.h"

namespace {

using velmora::engine::DecodedImage;
using velmora::engine::PixelLayout;
using Bytes = std::vector<std::uint8_t>;

// Takes over the profile: it is closed here once its bytes are copied out, so the caller must not
// use or close the handle afterwards.
Bytes saved(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  // With a null buffer Little CMS only reports the size it needs; the second call then fills a
  // buffer of that size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// Gives nothing for an unknown name. The two lut-100 names call this once more for "p3", whose
// bytes the table is built from, so that name must stay one made here.
std::optional<Bytes> made_profile(const std::string& name) {
  if (name == "lut-100" || name == "lut-100-described") {
    const std::optional<Bytes> p3 = made_profile("p3");
    return velmora::testing::rgb_lut_profile(100, *p3,
                                             name == "lut-100" ? nullptr : "Display P3 as a 100-point table");
  }
  if (name == "cmyk-33") return velmora::testing::cmyk_lut_profile(33);
  const cmsCIExyY d65 = {0.3127, 0.3290, 1.0}, d50 = {0.3457, 0.3585, 1.0};
  // Parameters of Little CMS's curve type 4, in the order g, a, b, c, d: (a·x + b)^g from d
  // upwards and c·x below it. At x = 1 the sum is 1/1.055 + 0.055/1.055 = 1, so white stays at 1.
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  // The curve also serves as the check of the name: one that matches no case leaves it null, and
  // the function stops before any profile is made. 563/256 is 2.19921875.
  cmsToneCurve* curve = name == "p3"         ? cmsBuildParametricToneCurve(nullptr, 4, srgb)
                        : name == "adobe"    ? cmsBuildGamma(nullptr, 563.0 / 256.0)
                        : name == "prophoto" ? cmsBuildGamma(nullptr, 1.8)
                        : name == "grey-1.8" ? cmsBuildGamma(nullptr, 1.8)
                                             : nullptr;
  if (!curve) return std::nullopt;
  // All three channels point to one curve. The profile keeps its own copy, so the curve is freed
  // exactly once, after the profile is made.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = nullptr;
  if (name == "p3") {
    const cmsCIExyYTRIPLE p = {{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    profile = cmsCreateRGBProfile(&d65, &p, curves);
  } else if (name == "adobe") {
    const cmsCIExyYTRIPLE p = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    profile = cmsCreateRGBProfile(&d65, &p, curves);
  } else if (name == "prophoto") {
    const cmsCIExyYTRIPLE p = {{0.7347, 0.2653, 1.0}, {0.1596, 0.8404, 1.0}, {0.0366, 0.0001, 1.0}};
    profile = cmsCreateRGBProfile(&d50, &p, curves);
  } else {
    // Only grey-1.8 gets here, as unknown names have already returned.
    profile = cmsCreateGrayProfile(cmsD50_xyY(), curve);
  }
  cmsFreeToneCurve(curve);
  return saved(profile);
}

std::optional<Bytes> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The pixels together with the ICC bytes found in the same file. An empty profile is what makes
// lab_of take the pixels as sRGB.
struct Picture {
  DecodedImage pixels;
  std::optional<Bytes> profile;
};

// The format is detected before the input is moved into the decoder, after which it can no longer
// be used. Failing to open, detect or decode gives nothing, but unreadable metadata only leaves
// the profile empty.
std::optional<Picture> load(const std::string& path) {
  auto input = velmora::engine::open_image_file(path);
  if (!input || !velmora::engine::detect_format(*input)) return std::nullopt;
  auto decoder = velmora::engine::Decoder::create(std::move(*input), velmora::engine::DecodeLimits{});
  if (!decoder) return std::nullopt;
  auto meta = decoder->metadata();
  auto image = decoder->decode();
  if (!image) return std::nullopt;
  return Picture{std::move(*image), meta ? meta->icc_profile : std::nullopt};
}

// Each pixel's Lab through `profile` (sRGB when none); grey pixels through a grey profile.
std::vector<cmsCIELab> lab_of(const DecodedImage& image, const std::optional<Bytes>& profile) {
  cmsHPROFILE from =
      profile ? cmsOpenProfileFromMem(profile->data(), static_cast<cmsUInt32Number>(profile->size()))
              : cmsCreate_sRGBProfile();
  // An empty result stands for failure, here and when no transform can be made; main tells it by
  // comparing the sizes.
  if (!from) return {};
  // This one test picks both the pixel layout and the transform's input format. They must agree,
  // since the transform walks the raw buffer by its format: 2 bytes a pixel for grey, 6 for RGB.
  const bool grey = cmsGetColorSpace(from) == cmsSigGrayData;
  const DecodedImage wide =
      velmora::engine::convert_layout(image, grey ? PixelLayout::L16 : PixelLayout::Rgb16);
  // A null white point means D50.
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  cmsHTRANSFORM t = cmsCreateTransform(from, grey ? TYPE_GRAY_16 : TYPE_RGB_16, lab, TYPE_Lab_DBL,
                                       INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_BLACKPOINTCOMPENSATION);
  std::vector<cmsCIELab> out;
  if (t) {
    out.resize(std::size_t{image.width} * image.height);
    // The last argument counts pixels, not bytes, so it is the length of the Lab vector.
    cmsDoTransform(t, wide.pixels.data(), out.data(), static_cast<cmsUInt32Number>(out.size()));
    cmsDeleteTransform(t);
  }
  cmsCloseProfile(lab);
  cmsCloseProfile(from);
  return out;
}

}  // namespace

// Exit code 2 means wrong usage or an unknown profile name, 1 an input that could not be read or
// compared.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--profile") == 0) {
    const auto profile = made_profile(argv[2]);
    if (!profile) return std::fprintf(stderr, "unknown profile %s\n", argv[2]), 2;
    std::ofstream(argv[3], std::ios::binary)
        .write(reinterpret_cast<const char*>(profile->data()), profile->size());
    return 0;
  }
  if (argc < 4) {
    std::fprintf(stderr, "usage: velmora_delta_e REFERENCE PROFILE OUTPUT... | --profile NAME FILE\n");
    return 2;
  }
  const auto reference = load(argv[1]);
  const auto profile = read_file(argv[2]);
  if (!reference || !profile) return std::fprintf(stderr, "cannot read %s or %s\n", argv[1], argv[2]), 1;
  // Computed once and used for all outputs. PROFILE decides the reference's colours here; a
  // profile embedded in the reference itself is not looked at.
  const std::vector<cmsCIELab> shown = lab_of(reference->pixels, profile);
  // The first output that fails ends the run, with the lines of the earlier ones already printed.
  for (int i = 3; i < argc; ++i) {
    const auto output = load(argv[i]);
    if (!output || output->pixels.width != reference->pixels.width ||
        output->pixels.height != reference->pixels.height) {
      std::fprintf(stderr, "%s: unreadable or of another size\n", argv[i]);
      return 1;
    }
    const std::vector<cmsCIELab> seen = lab_of(output->pixels, output->profile);
    // The sizes differ when the conversion failed on one side only. The test for empty catches
    // failure on both, which would otherwise divide by zero and index an empty vector below.
    if (seen.size() != shown.size() || seen.empty())
      return std::fprintf(stderr, "%s: no colours\n", argv[i]), 1;
    std::vector<double> d(seen.size());
    double total = 0.0;
    // The differences are taken pixel by pixel before the sort, which loses their positions. The
    // three ones are the weights for lightness, chroma and hue.
    for (std::size_t k = 0; k < d.size(); ++k) total += d[k] = cmsCIE2000DeltaE(&shown[k], &seen[k], 1, 1, 1);
    std::sort(d.begin(), d.end());
    // With 200 pixels the index is 200 · 99 / 100 = 198, the second largest value; with one pixel
    // it is 0. It stays below the size for any count above zero.
    std::printf("%s mean %.3f p99 %.3f\n", argv[i], total / d.size(), d[d.size() * 99 / 100]);
  }
  return 0;
}
