#pragma once
// The command-line mode: one pipeline file over a set of inputs, without a window, recorded as
// an ordinary job in the history database of the data folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/folders.h"

namespace velmora::app {

inline constexpr std::string_view kCliUsage =
    "Velmora --cli --pipeline pipeline.json --input image-or-folder [--input ...] [--dry-run]\n";
inline constexpr std::uint64_t kPipelineFileLimit = 1'048'576;

struct CliArguments {
  std::vector<std::string> inputs;
  std::optional<std::string> pipeline;
  bool dryRun = false;
  bool help = false;  // "--help" was seen; nothing after it was examined
};

// Scans the arguments after the program path; "Unknown argument: …" or "Missing input".
std::expected<CliArguments, std::string> parse_cli_arguments(const std::vector<std::string>& args);

// At most one byte past the limit, so that an endless file ends the read; the I/O error's text
// or "Pipeline file exceeds 1 MB".
std::expected<std::string, std::string> read_pipeline_file(const std::string& path);

// The whole mode; `args` are the process's arguments after the program path.
std::expected<void, std::string> run_cli(const std::vector<std::string>& args,
                                         const platform::FolderEnvironment& env);

// The mode's quit signals, for the whole process: before its job exists a signal ends the process
// at once; once it does, the job is stopped as a quit stops it and recorded as cancelled, and
// run_cli returns "Cancelled" (the entry then ends the process by that signal).
void watch_cli_quit_signals();

}  // namespace velmora::app
