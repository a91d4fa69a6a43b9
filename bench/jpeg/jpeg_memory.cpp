// jpeg_memory [--cli PROGRAM] [WIDTHxHEIGHT ...]: peak memory of a JPEG encode at qualities 50 to
// 100 against the PNG encode of the same image, on noise (every pixel apart: the fullest blocks).
// Each encode runs in a process of its own. Without --cli the process makes the image and encodes
// it into the bytes of its file (encode_image), so a figure is that encode with its image. With
// --cli the noise is written as a PNG file first and PROGRAM (the program built here) runs its
// command-line mode on it, one worker, memoryMb 64 where the image fits its decode budget (else no
// budget): the figure is the largest process of the run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engine/codecs/encode.h"

extern char** environ;

namespace {

using namespace velmora::engine;

DecodedImage noise(std::uint32_t width, std::uint32_t height) {
  DecodedImage image = make_image(width, height, PixelLayout::Rgb8);
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    image.pixels.data()[i] = static_cast<std::uint8_t>(state >> 24);
  }
  return image;
}

double mib(long kilobytes) {
  return static_cast<double>(kilobytes) / 1024.0;
}

// Peak resident MiB of a child that makes the image and encodes it; negative when it failed.
double encode_peak(std::uint32_t width, std::uint32_t height, OutputCodec codec, int quality) {
  const pid_t pid = fork();
  if (pid == 0) {
    const DecodedImage image = noise(width, height);
    auto encoded = encode_image(image, codec, static_cast<std::uint8_t>(quality));
    _exit(encoded && !encoded->empty() ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return mib(usage.ru_maxrss);
}

// Peak resident MiB of the largest process of a command-line run over `input`.
double cli_peak(const std::string& program, const std::filesystem::path& folder, const std::string& input,
                const char* format, int quality, int memory_mb) {
  const std::filesystem::path pipeline = folder / "pipeline.json";
  std::ofstream(pipeline) << "{\"format\":\"" << format << "\",\"quality\":" << quality
                          << ",\"maxWidth\":30000,\"maxHeight\":30000,\"resize\":false,\"crop\":false,"
                             "\"output\":\""
                          << (folder / "out").string()
                          << "\",\"workers\":1,\"overwrite\":true,\"runtime\":{\"memoryMb\":" << memory_mb
                          << "}}";
  std::filesystem::create_directories(folder / "data" / "pl.halvertin.velmora");
  const std::string data = "XDG_DATA_HOME=" + (folder / "data").string();
  std::vector<std::string> args = {program, "--cli", "--pipeline", pipeline.string(), "--input", input};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("XDG_DATA_HOME=")) continue;
    env.push_back(*e);
  }
  std::string data_var = data;
  env.push_back(data_var.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return mib(usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (int i = 1; i < argc; ++i) {
    unsigned w = 0, h = 0;
    if (std::string_view(argv[i]) == "--cli" && i + 1 < argc) {
      program = argv[++i];
    } else if (std::sscanf(argv[i], "%ux%u", &w, &h) == 2 && w > 0 && h > 0) {
      sizes.emplace_back(w, h);
    } else {
      std::fprintf(stderr, "usage: jpeg_memory [--cli PROGRAM] [WIDTHxHEIGHT ...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {{2364, 2364}, {4000, 3000}};
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("jpeg_memory_" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  bool within = true;
  for (const auto& [w, h] : sizes) {
    std::string input;
    if (!program.empty()) {
      input = (folder / ("noise" + std::to_string(w) + "x" + std::to_string(h) + ".png")).string();
      const auto png = encode_image(noise(w, h), OutputCodec::Png, 0);
      std::ofstream(input, std::ios::binary)
          .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    }
    const int memory_mb = std::uint64_t{w} * h * 3 <= std::uint64_t{16} << 20 ? 64 : 0;
    auto peak = [&](OutputCodec codec, int quality) {
      return program.empty() ? encode_peak(w, h, codec, quality)
                             : cli_peak(program, folder, input, codec == OutputCodec::Png ? "png" : "jpeg",
                                        quality, memory_mb);
    };
    const double png = peak(OutputCodec::Png, 90);
    std::printf("noise %ux%u (image %.1f MiB), %s: PNG peak %.1f MiB\n", w, h, w * 3.0 * h / 1048576.0,
                program.empty() ? "encode_image" : "command-line run", png);
    for (int q : {50, 75, 85, 89, 90, 95, 100}) {
      const double jpeg = peak(OutputCodec::Jpeg, q);
      const bool ok = jpeg > 0 && jpeg <= png;
      within &= ok;
      std::printf("  JPEG q%-3d peak %6.1f MiB  %.2f x PNG%s\n", q, jpeg, jpeg / png, ok ? "" : "  OVER");
    }
  }
  std::filesystem::remove_all(folder);
  std::printf(within ? "every JPEG encode within the PNG encode's peak\n"
                     : "some JPEG encodes over the PNG's peak\n");
  return within ? 0 : 1;
}
