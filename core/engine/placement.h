#pragma once
// Safe placement of an output file: an exclusively created temporary file in the output folder is
// filled, synced and then given its final name in one step (a second hard link when existing files
// stay, a rename when they may be replaced), so that no final name ever shows a half-written file.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/codecs/encode.h"
#include "core/engine/image.h"
#include "core/engine/row_source.h"
#include "core/model/pipeline.h"
#include "core/platform/process_io.h"

namespace velmora::engine {

// One placed output file.
struct PlacedOutput {
  std::string path;        // folder joined with the file name, as text
  std::uint64_t size = 0;  // bytes of the file under that path
};

// An open temporary file; the descriptor is closed on destruction, the path is left to the caller.
class TempFile {
 public:
  TempFile(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  void close() { fd_.reset(); }

 private:
  platform::UniqueFd fd_;
  std::string path_;
};

// The folder that holds the pipeline's outputs ("." for an empty output).
std::string output_folder(const Pipeline& pipeline);

// `folder` joined with `name` ("name" alone when the folder is empty).
std::string join_path(std::string_view folder, std::string_view name);

// "." + base name + "-velmora-" + process id + "-" + attempt + ".tmp" in `folder`, created exclusively
// (mode 0666 before the umask); a taken name moves on to the next attempt.
std::expected<TempFile, std::string> create_temp_file(std::string_view folder, std::string_view base_name);

// Closes the temporary file and removes its name where that name still holds it. A rename has
// taken the file away, and another export of this process may have created a new temporary file
// under the freed name since: that one is left alone. A name that cannot be removed is an error.
std::expected<void, std::string> remove_temp_file(TempFile& temp);

// True when both paths name one file: equal canonical paths, or the same device and inode (so that
// "IMG.PNG" and "img.png" on a case-insensitive mount, or two hard links, count as one).
bool same_file(const std::string& a, const std::string& b);

// Lossless bytes, or the rendered image that write_output encodes: whole, or as rows that a TIFF
// takes a strip at a time (written as they come, with no target size).
using OutputContent = std::variant<std::vector<std::uint8_t>, DecodedImage, ImageRows>;

// Encodes (rendered images: runtime options checked, kept metadata, target size), writes, syncs,
// copies the source's times onto the temporary file when the runtime options ask for it, and places
// the file under its final name. The temporary path is the caller's to remove.
std::expected<PlacedOutput, std::string> write_output(const OutputContent& content, TempFile& temp,
                                                      const std::string& source_path,
                                                      const Pipeline& pipeline, OutputCodec codec,
                                                      std::string_view base_name);

// Gives the written temporary file its final name: overwrite mode (overwrite, or collision
// "overwrite") renames over base name + suffix, refusing to replace the source; otherwise hard links
// under the first free numbered name, with the "ask" and "skip" rules for a taken one. The change
// is noted in the output folder (platform/folder_changes.h), whose sync is the caller's.
std::expected<PlacedOutput, std::string> place_output(const std::string& temp_path, const Pipeline& pipeline,
                                                      std::string_view base_name,
                                                      const std::string& source_path,
                                                      std::uint64_t written_size);

// Sets the last-access and last-write times of the open file `fd` to those of the source (to the
// nanosecond). An unreadable source is no error; failing to set the times is.
std::expected<void, std::string> copy_source_times(const std::string& source_path, int fd);

}  // namespace velmora::engine
