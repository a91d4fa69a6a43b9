#pragma once
// The output folder of a job whose pipeline leaves it blank: beside the first source (in the
// subfolder outputSubfolder, "Velmora" by default), the custom folder, or the last one used.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "src/jobs/messages.h"
#include "src/storage/storage.h"

namespace velmora::jobs {

inline constexpr std::string_view kLastOutputDirectoryKey = "lastOutputDirectory";

// Where a job's outputs go before its sources are known: one folder, or `subfolder` inside the
// folder of the first source.
struct OutputRule {
  std::optional<std::string> folder;
  std::string subfolder;
};

// The rule of `output` (itself when not blank, untrimmed) and the preferences.
std::expected<OutputRule, std::string> output_rule(const std::string& output, const json::Value& preferences,
                                                   storage::Storage& storage);

// The output folder of the rule for sources in `source_folder`.
std::string output_folder_for(const OutputRule& rule, std::string_view source_folder);

// `output` itself when it is not blank (untrimmed); else the folder the preferences choose.
std::expected<std::string, std::string> resolve_output_folder(const std::string& output,
                                                              const std::vector<std::string>& paths,
                                                              const json::Value& preferences,
                                                              storage::Storage& storage);

// Leading and trailing white space (Unicode's White_Space) removed.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora::jobs
