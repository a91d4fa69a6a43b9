// velmora_tiff [--variants | --predictor] FILE...: each file decoded as the export decodes it, then
// written as TIFF. Prints per file the bytes and the median encode time of the uncompressed strips the
// encoder wrote before and of encode_image now, after checking that libtiff reads the new file back to
// the same pixels. --variants prints the candidates the encoder was chosen from instead: LZW and
// Deflate at several levels, with and without the horizontal predictor, in strips of 8 KiB (libtiff's
// default size), 64 KiB and 256 KiB. --predictor prints the encoder's file against the whole image
// written both ways (its Deflate level and strips, with and without the predictor): how far it is over
// the smaller of the two, and its time against one writing. Times are CPU time of the encoding thread.

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/engine/codecs/decoder.h"
#include "core/engine/codecs/encode.h"

namespace {

using velmora::engine::DecodedImage;
using Bytes = std::vector<std::uint8_t>;

struct Memory {
  Bytes bytes;
  std::uint64_t at = 0;
};

tmsize_t mem_read(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<Memory*>(h);
  const std::uint64_t n =
      m->at >= m->bytes.size() ? 0 : std::min<std::uint64_t>(size, m->bytes.size() - m->at);
  std::memcpy(buf, m->bytes.data() + m->at, n);
  m->at += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t size) {
  auto* m = static_cast<Memory*>(h);
  if (m->bytes.size() < m->at + size) m->bytes.resize(m->at + size);  // within the reserved capacity
  std::memcpy(m->bytes.data() + m->at, buf, static_cast<std::size_t>(size));
  m->at += size;
  return size;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Memory*>(h);
  m->at = whence == SEEK_SET ? off : whence == SEEK_CUR ? m->at + off : m->bytes.size() + off;
  return m->at;
}
int mem_close(thandle_t) {
  return 0;
}
toff_t mem_size(thandle_t h) {
  return static_cast<Memory*>(h)->bytes.size();
}
int mem_map(thandle_t, void**, toff_t*) {
  return 0;
}
void mem_unmap(thandle_t, void*, toff_t) {}

struct Variant {
  const char* name;
  std::uint16_t compression;
  int level;  // Deflate only
  bool predictor;
  std::uint32_t strip_bytes;  // 0: libtiff's default strip size
};

// 8-bit or 16-bit integer samples, contiguous, as the encoder writes them.
Bytes write_variant(const DecodedImage& image, const Variant& v) {
  Memory m;
  m.bytes.reserve(image.pixels.size() + (1 << 20));
  TIFF* tif = TIFFClientOpen("bench", "w", &m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                             mem_unmap);
  const int channels = velmora::engine::channel_count(image.layout);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(channels));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE,
               static_cast<std::uint16_t>(velmora::engine::sample_bytes(image.layout) * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels <= 2 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, v.compression);
  if (v.compression == COMPRESSION_ADOBE_DEFLATE) TIFFSetField(tif, TIFFTAG_ZIPQUALITY, v.level);
  if (v.predictor) TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (velmora::engine::has_alpha(image.layout)) {
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  const std::size_t row = image.row_bytes();
  const std::uint32_t rows = v.strip_bytes
                                 ? std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v.strip_bytes / row))
                                 : TIFFDefaultStripSize(tif, 0);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
  // Whole strips at once, as the encoder writes them (libtiff then compresses each in one call).
  std::vector<std::uint8_t> strip(std::size_t{rows} * row);
  for (std::uint32_t y = 0, s = 0; y < image.height; y += rows, ++s) {
    const std::size_t bytes = std::size_t{std::min(rows, image.height - y)} * row;
    std::memcpy(strip.data(), image.pixels.data() + std::size_t{y} * row, bytes);
    TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(bytes));
  }
  TIFFClose(tif);
  return std::move(m.bytes);
}

// The pixels libtiff reads back from a file of this tool's layouts, row after row.
Bytes libtiff_pixels(const Bytes& file) {
  Memory m{file, 0};
  TIFF* tif = TIFFClientOpen("bench", "r", &m, mem_read, mem_write, mem_seek, mem_close, mem_size, mem_map,
                             mem_unmap);
  if (!tif) return {};
  Bytes out;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(tif)));
  std::uint32_t height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  for (std::uint32_t y = 0; y < height; ++y) {
    if (TIFFReadScanline(tif, line.data(), y, 0) < 0) return {};
    out.insert(out.end(), line.begin(), line.end());
  }
  TIFFClose(tif);
  return out;
}

// Median of five runs in CPU time of this thread, which other processes on the machine disturb
// less than wall time.
template <typename F>
double median_ms(F&& f, int runs = 5) {
  auto now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
  };
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double t0 = now();
    f();
    ms.push_back(now() - t0);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The encoder's choice of predictor on each file against both choices written whole.
int predictor_report(int count, char** paths) {
  const Variant with{"with", COMPRESSION_ADOBE_DEFLATE, 6, true, 256 << 10};
  const Variant without{"without", COMPRESSION_ADOBE_DEFLATE, 6, false, 256 << 10};
  std::printf("%-28s %10s %10s %10s %8s %9s %9s\n", "file", "encoder", "with", "without", "over", "enc ms",
              "once ms");
  double worst = 0;
  for (int i = 0; i < count; ++i) {
    auto image = velmora::engine::decode_file(paths[i], velmora::engine::default_decode_limits());
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", paths[i], image.error().c_str());
      return 1;
    }
    std::expected<Bytes, std::string> chosen;
    const double ms = median_ms(
        [&] { chosen = velmora::engine::encode_image(*image, velmora::engine::OutputCodec::Tiff, 0); });
    if (!chosen) {
      std::fprintf(stderr, "%s: %s\n", paths[i], chosen.error().c_str());
      return 1;
    }
    Bytes a;
    const double once_ms = median_ms([&] { a = write_variant(*image, with); });
    const Bytes b = write_variant(*image, without);
    const double best = static_cast<double>(std::min(a.size(), b.size()));
    const double over = static_cast<double>(chosen->size()) / best - 1;
    worst = std::max(worst, over);
    std::printf("%-28s %10zu %10zu %10zu %7.2f%% %9.1f %9.1f\n", base_name(paths[i]).c_str(), chosen->size(),
                a.size(), b.size(), over * 100, ms, once_ms);
  }
  std::printf("most over the smaller: %.2f%%\n", worst * 100);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool variants = argc > 1 && std::string(argv[1]) == "--variants";
  const bool predictor = argc > 1 && std::string(argv[1]) == "--predictor";
  const int first = variants || predictor ? 2 : 1;
  if (argc <= first) {
    std::fprintf(stderr, "usage: velmora_tiff [--variants | --predictor] FILE...\n");
    return 2;
  }
  if (predictor) return predictor_report(argc - first, argv + first);
  const Variant before{"none (before)", COMPRESSION_NONE, 0, false, 0};
  const Variant candidates[] = {
      before,
      {"lzw 256K", COMPRESSION_LZW, 0, false, 256 << 10},
      {"lzw+pred 256K", COMPRESSION_LZW, 0, true, 256 << 10},
      {"deflate6+pred 8K", COMPRESSION_ADOBE_DEFLATE, 6, true, 8 << 10},
      {"deflate6+pred 64K", COMPRESSION_ADOBE_DEFLATE, 6, true, 64 << 10},
      {"deflate4 256K", COMPRESSION_ADOBE_DEFLATE, 4, false, 256 << 10},
      {"deflate4+pred 256K", COMPRESSION_ADOBE_DEFLATE, 4, true, 256 << 10},
      {"deflate5+pred 256K", COMPRESSION_ADOBE_DEFLATE, 5, true, 256 << 10},
      {"deflate6 256K", COMPRESSION_ADOBE_DEFLATE, 6, false, 256 << 10},
      {"deflate6+pred 256K", COMPRESSION_ADOBE_DEFLATE, 6, true, 256 << 10},
      {"deflate9+pred 256K", COMPRESSION_ADOBE_DEFLATE, 9, true, 256 << 10},
  };
  int failures = 0;
  for (int i = first; i < argc; ++i) {
    const std::string path = argv[i];
    auto image = velmora::engine::decode_file(path, velmora::engine::default_decode_limits());
    if (!image) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), image.error().c_str());
      ++failures;
      continue;
    }
    const double raw = static_cast<double>(image->pixels.size());
    std::printf("%s (%ux%u %s, %.0f bytes of pixels)\n", base_name(path).c_str(), image->width, image->height,
                std::string(velmora::engine::layout_name(image->layout)).c_str(), raw);
    auto report = [&](const char* name, const Bytes& bytes, double ms) {
      std::printf("  %-20s %10zu bytes  %.3fx raw  encode %8.1f ms\n", name, bytes.size(), bytes.size() / raw,
                  ms);
    };
    if (variants) {
      for (const Variant& v : candidates) {
        Bytes bytes;
        const double ms = median_ms([&] { bytes = write_variant(*image, v); });
        const double read = median_ms([&] { (void)libtiff_pixels(bytes); });
        std::printf("  %-20s %10zu bytes  %.3fx raw  encode %8.1f ms  read %7.1f ms\n", v.name, bytes.size(),
                    bytes.size() / raw, ms, read);
      }
      continue;
    }
    Bytes old_bytes;
    const double old_ms = median_ms([&] { old_bytes = write_variant(*image, before); });
    report("before", old_bytes, old_ms);
    std::expected<Bytes, std::string> now;
    const double now_ms = median_ms(
        [&] { now = velmora::engine::encode_image(*image, velmora::engine::OutputCodec::Tiff, 0); });
    if (!now) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), now.error().c_str());
      ++failures;
      continue;
    }
    if (libtiff_pixels(*now) != Bytes(image->pixels.data(), image->pixels.data() + image->pixels.size())) {
      std::fprintf(stderr, "%s: libtiff reads other pixels back\n", path.c_str());
      ++failures;
    }
    report("after", *now, now_ms);
  }
  return failures == 0 ? 0 : 1;
}
