#include "src/watch/validation.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/base/status_macros.h"
#include "core/platform/file_status.h"
#include "core/platform/folder_listing.h"
#include "core/platform/os_error.h"
#include "core/platform/process_io.h"

namespace velmora::watch {
namespace {

namespace fs = std::filesystem;

std::string error_text(const std::error_code& ec) {
  return platform::os_error_text(ec.value());
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// A float that is not finite is written as null, and a stored list holding it could no longer
// be read: every watch folder would stop. Such a pipeline is refused before it is stored.
bool survives_storing(const Pipeline& pipeline) {
  return pipeline_from_value(pipeline_to_value(pipeline)).has_value();
}

bool automation_settings_valid(const WatchFolder& f) {
  return one_of(f.detection, {"polling", "events"}) && f.pollingInterval >= 5 && f.pollingInterval <= 300 &&
         f.stabilityDelay >= 1 && f.stabilityDelay <= 60 &&
         one_of(f.notifications, {"errors", "all", "off"}) && survives_storing(f.pipeline);
}

std::expected<std::string, std::string> canonical(const std::string& path) {
  std::error_code ec;
  if (path.empty())
    return std::unexpected(error_text(std::make_error_code(std::errc::no_such_file_or_directory)));
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::unexpected(error_text(ec));
  return resolved.string();
}

// A folder as the nesting tests compare it: its path resolved as far as it exists, and which
// folders (device and inode) it and every folder above it are. A bind mount shows one folder
// under two unrelated paths, which only the identities tell.
struct FolderPlace {
  std::string path;
  std::optional<platform::FileId> id;
  std::vector<platform::FileId> chain;  // the folder's own, when it exists, then its parents'
};

FolderPlace folder_place(const std::string& text) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(text, ec);
  if (ec) resolved = fs::path(text).lexically_normal();
  FolderPlace place{resolved.string(), std::nullopt, {}};
  for (fs::path p = resolved;; p = p.parent_path()) {
    if (auto status = platform::file_status(p.string()); status && status->is_directory()) {
      if (p == resolved) place.id = status->id;
      place.chain.push_back(status->id);
    }
    if (!p.has_relative_path()) break;
  }
  return place;
}

bool within(const FolderPlace& inner, const FolderPlace& outer) {
  if (lies_within(inner.path, outer.path)) return true;
  return outer.id && std::ranges::find(inner.chain, *outer.id) != inner.chain.end();
}

bool nested(const FolderPlace& a, const FolderPlace& b) {
  return within(a, b) || within(b, a);
}

}  // namespace

bool valid_watch_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxWatchIdBytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool lies_within(const std::string& path, const std::string& base) {
  const fs::path p(path);
  const fs::path b(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // the empty last element of a trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

std::expected<void, std::string> validate_watch_folder(const WatchFolder& folder) {
  if (!valid_watch_id(folder.id)) return std::unexpected(std::string(kInvalidIdentifier));
  if (!automation_settings_valid(folder)) return std::unexpected(std::string(kInvalidAutomationSettings));

  VELMORA_TRY(auto source, canonical(folder.folder));
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return std::unexpected(std::string(kSelectSourceFolder));
  // A folder that cannot be listed would be watched in silence, finding nothing: say why.
  VELMORA_RETURN_IF_ERROR(platform::check_listable(source));

  if (folder.pipeline.overwrite || folder.pipeline.deleteOriginal) {
    return std::unexpected(std::string(kPreserveOriginals));
  }
  const std::string& output_text = folder.pipeline.output;
  if (output_text.empty() || !fs::path(output_text).is_absolute()) {
    return std::unexpected(std::string(kAbsoluteOutput));
  }

  fs::create_directories(output_text, ec);
  if (ec) return std::unexpected(error_text(ec));
  VELMORA_TRY(auto output, canonical(output_text));
  if (nested(folder_place(output), folder_place(source))) return std::unexpected(std::string(kNestedFolders));
  return {};
}

std::expected<void, std::string> check_folders_apart(const std::vector<WatchFolder>& folders) {
  struct Places {
    FolderPlace source, output;
  };
  std::vector<Places> enabled;
  for (const WatchFolder& f : folders) {
    if (f.enabled) enabled.push_back({folder_place(f.folder), folder_place(f.pipeline.output)});
  }
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    for (std::size_t j = 0; j < enabled.size(); ++j) {
      if (i != j && nested(enabled[i].output, enabled[j].source)) {
        return std::unexpected(std::string(kFoldersFeedEachOther));
      }
    }
  }
  return {};
}

}  // namespace velmora::watch
