// engine2_bench [JPEG...]: JPEG encoding before and after (bytes and time against libjpeg with the
// settings the encoder had before: standard tables, 4:2:0), lossless JPEG optimisation against
// `jpegtran -optimize` and `jpegtran -progressive -optimize` (all markers copied), and the
// target-size search against a plain encode, on camera-size JPEGs and their 1920-pixel fits.
// Without arguments a synthetic corpus is written to a temporary folder first. Times are the best
// of three runs, on one thread.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"
#include "core/engine/lossless.h"
#include "core/engine/ops/resample.h"
#include "core/engine/target_size.h"
#include "testing/libjpeg_file.h"

// POSIX leaves it to the program to declare this. It is handed to posix_spawnp so that jpegtran
// runs with this process's environment.
extern char** environ;

namespace {

using namespace velmora::engine;
using Bytes = std::vector<std::uint8_t>;

// Wall time of the fastest run. The callback is run `repeats` times, so it must give the same
// result each time and overwrite what it leaves behind.
double seconds_of(const std::function<void()>& run, int repeats = 3) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// A photo-like picture: smooth multi-octave value noise per channel with a little grain.
DecodedImage synthetic_photo(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  // Maps a grid point and channel to a fixed value from 0 to 1. Neighbouring cells ask for the
  // same corners and must get the same values, or the noise would break at cell borders.
  auto hash = [seed](std::int64_t x, std::int64_t y, int c) {
    std::uint64_t v = static_cast<std::uint64_t>(x) * 0x9E3779B97F4A7C15ull ^
                      static_cast<std::uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
                      (seed * 31u + c) * 0x165667B19E3779F9ull;
    v ^= v >> 29;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 32;
    return static_cast<double>(v & 0xFFFF) / 65535.0;
  };
  // Blends the four corners of the cell around the point. The weight 3f² - 2f³ is 0.5 at f = 0.5
  // and about 0.16 at f = 0.25; it is flat at both ends, so no creases show along the grid.
  auto noise = [&](double x, double y, int c) {
    const auto xi = static_cast<std::int64_t>(std::floor(x)), yi = static_cast<std::int64_t>(std::floor(y));
    const double fx = x - xi, fy = y - yi;
    const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
    const double a = hash(xi, yi, c) + (hash(xi + 1, yi, c) - hash(xi, yi, c)) * sx;
    const double b = hash(xi, yi + 1, c) + (hash(xi + 1, yi + 1, c) - hash(xi, yi + 1, c)) * sx;
    return a + (b - a) * sy;
  };
  DecodedImage image = make_image(w, h, PixelLayout::Rgb8);
  std::uint8_t* p = image.pixels.data();
  std::uint32_t grain = seed;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Six layers, each half as strong and 2.3 times as fine as the one before: cells go from
        // 400 pixels down to about 6. The strengths add up to 0.984. As o stays below 7, c * 7 + o
        // never gives two channels the same noise.
        double v = 0, amp = 0.5, scale = 1.0 / 400;
        for (int o = 0; o < 6; ++o, amp *= 0.5, scale *= 2.3)
          v += amp * noise(x * scale, y * scale, c * 7 + o);
        // The generator wraps at 32 bits by design, and its top four bits, 0 to 15, become grain
        // of -8 to 7. The sum lies between about 2 and 248, so the clamp below is only a guard.
        grain = grain * 1664525u + 1013904223u;
        v = v * 235 + 10 + (static_cast<int>(grain >> 28) - 8);
        *p++ = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return image;
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs jpegtran with `flags` on `in` into `out`; false when it could not run or failed.
bool jpegtran(const std::vector<std::string>& flags, const std::string& in, const std::string& out) {
  std::vector<std::string> args = {"jpegtran"};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {"-copy", "all", "-outfile", out, in});
  std::vector<char*> argv;
  // These pointers go into the strings of args, so they are taken only once args is complete; a
  // later insert could move the strings.
  for (auto& a : args) argv.push_back(a.data());
  // The argument list must end with a null pointer.
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks for jpegtran on the PATH and returns an error number, not -1, on failure. A missing
  // program may also show up only as a failed exit status, which the check after the wait catches.
  if (posix_spawnp(&pid, "jpegtran", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder must exist already. The seeds start at 1 and rise with each shot, so the pictures
// differ from one another but come out the same in every run.
std::vector<std::string> make_corpus(const std::string& folder) {
  struct Shot {
    std::uint32_t w, h;
    std::uint8_t quality;
  };
  const Shot shots[] = {{4000, 3000, 92}, {4608, 3456, 95}, {3264, 2448, 90}, {4032, 3024, 85}};
  // A small camera-style EXIF block, copied along by every tool.
  const Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x0F, 0x01, 2,   0,   6,   0,
                      0,   0,   26, 0, 0, 0, 0, 0, 0, 0, 'V',  'e',  'l', 'm', 'o', 0};
  std::vector<std::string> files;
  std::uint32_t seed = 1;
  for (const Shot& s : shots) {
    const std::string path = folder + "/camera-" + std::to_string(s.w) + "x" + std::to_string(s.h) + ".jpg";
    auto bytes = encode_with_metadata(OutputCodec::Jpeg, std::nullopt, exif,
                                      synthetic_photo(s.w, s.h, seed++), s.quality);
    write_file(path, *bytes);
    files.push_back(path);
  }
  return files;
}

}  // namespace

// Three parts run over the same files: encoding, lossless optimisation and the target-size search.
// They share one count of missed targets, which decides the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> files(argv + 1, argv + argc);
  std::string corpus;
  if (files.empty()) {
    // A writable array, because mkdtemp replaces the X's in place with the name it chose.
    char tmpl[] = "/tmp/velmora-engine2-bench-XXXXXX";
    corpus = ::mkdtemp(tmpl);
    std::printf("writing the synthetic corpus to %s\n", corpus.c_str());
    files = make_corpus(corpus);
  }
  // Every jpegtran run overwrites this one file, so its size has to be read before the next run
  // starts.
  const std::string scratch =
      (std::filesystem::temp_directory_path() / "velmora-engine2-jpegtran.jpg").string();

  std::printf(
      "\nJPEG encoding: before = libjpeg, standard tables, 4:2:0 (what the encoder wrote before);\n"
      "same-sampling = the same at this quality's sampling; after = encode_image\n");
  std::printf("%-34s %4s %10s %10s %7s | %8s %8s %8s %6s %6s\n", "image", "q", "before", "after", "bytes",
              "t before", "t same", "t after", "ratio", "same");
  double sum_before = 0, sum_after = 0;
  for (const std::string& file : files) {
    const DecodedImage full = *decode_file(file, default_decode_limits());
    const DecodedImage fit = resize_to_fit(full, 1920, 1920, ResampleFilter::Lanczos3);
    // Each file is measured twice, as its 1920-pixel fit and at full size.
    for (const DecodedImage* image : {&fit, &full}) {
      const std::string name = std::filesystem::path(file).filename().string() + " " +
                               std::to_string(image->width) + "x" + std::to_string(image->height);
      for (int q : {80, 89, 95}) {
        // Passes the pixels on as three samples each, so the decoded image has to be 8-bit RGB.
        auto libjpeg = [&](bool full_chroma) {
          velmora::testing::LibjpegOptions options;
          options.quality = q;
          options.full_chroma = full_chroma;
          return velmora::testing::libjpeg_file(image->width, image->height, 3,
                                                {image->pixels.data(), image->pixels.size()}, options);
        };
        Bytes before, after;
        const double t_before = seconds_of([&] { before = libjpeg(false); });
        // Only the time is kept. Below kJpegFullChromaQuality this does the same work as the run
        // before it, so the two times should differ by noise alone.
        const double t_same = seconds_of([&] { libjpeg(q >= kJpegFullChromaQuality); });
        const double t_after = seconds_of(
            [&] { after = *encode_image(*image, OutputCodec::Jpeg, static_cast<std::uint8_t>(q)); });
        // Higher qualities stay out of the sums: there the reference would still be 4:2:0 while
        // its same-sampling twin uses full chroma, so the ratio would compare different amounts of
        // work.
        if (q < kJpegFullChromaQuality) {
          sum_before += t_before;
          sum_after += t_after;
        }
        std::printf("%-34s %4d %10zu %10zu %7.3f | %8.4f %8.4f %8.4f %6.2f %6.2f\n", name.c_str(), q,
                    before.size(), after.size(), static_cast<double>(after.size()) / before.size(), t_before,
                    t_same, t_after, t_after / t_before, t_after / t_same);
      }
    }
  }
  int failures = 0;
  const double jpeg_time = sum_after / sum_before;
  // Adds one when the limit is passed: a ratio of 1.25 adds nothing, 1.35 adds one.
  failures += jpeg_time > 1.30;
  std::printf("below quality 90: after / before time %.2f (limit 1.30)%s\n", jpeg_time,
              jpeg_time > 1.30 ? "  MISSED" : "");

  velmora::Pipeline lossless;
  lossless.losslessOptimize = true;
  std::printf("\nlossless JPEG (bytes, seconds)\n");
  std::printf("%-28s %10s %10s %10s %10s | %8s %8s %8s %8s %6s\n", "file", "source", "optimize", "progr.",
              "velmora", "t opt", "t prog", "t both", "t ours", "ratio");
  double sum_ours = 0, sum_both = 0;
  for (const std::string& file : files) {
    const Bytes source = read_file(file);
    Bytes ours;
    const double t_ours = seconds_of([&] { ours = *optimize_lossless(file, lossless); });
    // An untimed trial run that ends the benchmark early if jpegtran is not there. The timed runs
    // below ignore the result.
    if (!jpegtran({"-optimize"}, file, scratch)) {
      std::fprintf(stderr, "jpegtran did not run (libjpeg-turbo-progs)\n");
      return 1;
    }
    // This time includes starting a process and writing the scratch file, whereas the engine's own
    // run stays in this process.
    const double t_opt = seconds_of([&] { jpegtran({"-optimize"}, file, scratch); });
    const std::size_t s_opt = read_file(scratch).size();
    const double t_prog = seconds_of([&] { jpegtran({"-progressive", "-optimize"}, file, scratch); });
    const std::size_t s_prog = read_file(scratch).size();
    // The time is set against both jpegtran runs together, because the size has to match the
    // smaller of their two results. Runs of 0.10 s and 0.20 s allow the engine 0.36 s.
    const double ratio = t_ours / (t_opt + t_prog);
    const bool smallest = ours.size() <= std::min(s_opt, s_prog);
    // A file counts as one miss even when both its size and its time are off.
    failures += !smallest || ratio > 1.2;
    sum_ours += t_ours;
    sum_both += t_opt + t_prog;
    std::printf("%-28s %10zu %10zu %10zu %10zu | %8.3f %8.3f %8.3f %8.3f %6.2f%s\n",
                std::filesystem::path(file).filename().c_str(), source.size(), s_opt, s_prog, ours.size(),
                t_opt, t_prog, t_opt + t_prog, t_ours, ratio, smallest ? "" : "  LARGER");
  }
  // For information only; the limit is checked per file above, not on this total.
  std::printf("total: velmora %.3f s, both jpegtran runs %.3f s, ratio %.2f (target <= 1.20)\n", sum_ours,
              sum_both, sum_ours / sum_both);

  std::printf("\ntarget-size search (target = 60%% of the quality-90 size)\n");
  std::printf("%-28s %10s %10s %8s %9s %9s %6s\n", "file", "q90 bytes", "result", "encodes", "t plain",
              "t search", "ratio");
  for (const std::string& file : files) {
    const DecodedImage image = *decode_file(file, default_decode_limits());
    Bytes plain;
    const double t_plain = seconds_of([&] { plain = *encode_image(image, OutputCodec::Jpeg, 90); });
    // Multiplied before dividing to keep the remainder: 1,000,009 bytes give 600,005, where
    // dividing first would give 600,000.
    const std::uint64_t target = plain.size() * 6 / 10;
    int encodes = 0;
    Bytes found;
    const double t_search = seconds_of([&] {
      // Reset in every timed repeat, so the count printed is that of a single search and not of
      // all three.
      encodes = 0;
      // The callback encodes at whatever quality the search asks for, and the counter shows how
      // many full encodes the result cost.
      found = *search_target_quality(
          [&](std::uint8_t q) {
            ++encodes;
            return encode_image(image, OutputCodec::Jpeg, q);
          },
          90, target, "unreachable");
    });
    // The production entry gives the same bytes.
    failures += *encode_to_target_size(image, OutputCodec::Jpeg, 90, target) != found;
    std::printf("%-28s %10zu %10zu %8d %9.3f %9.3f %6.2f\n", std::filesystem::path(file).filename().c_str(),
                plain.size(), found.size(), encodes, t_plain, t_search, t_search / t_plain);
  }
  std::filesystem::remove(scratch);
  // Set only when the corpus was made here, so files named on the command line are never removed.
  if (!corpus.empty()) std::filesystem::remove_all(corpus);
  std::printf("\n%s\n", failures == 0 ? "all targets met" : "some targets missed");
  return failures == 0 ? 0 : 1;
}
