#pragma once
// The file paths of a summary block's jobs, kept small for the search: each path as what it
// changes of the one before (the bytes between a start and an end the two share). The first
// path of each job follows the first path of the job before, so that a search steps over the
// other paths of a job it has matched already; while it walks, it keeps where its anchor occurs
// and looks for it again only around the bytes that changed.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/like_search.h"

namespace velmora::storage {

// Appends the paths of one job, as they are kept, to `out`. `first` holds the first path of the
// job before in the same blob (empty for the first job) and is given this job's.
void put_job_paths(std::string& out, std::string& first, const std::vector<std::string>& paths);

// Walks a paths blob job by job.
class PathWalk {
 public:
  // `search` outlives the walk.
  PathWalk(std::string_view blob, const LikeSearch& search) : blob_(blob), search_(search) {}

  // Moves to the next job; false after the last. An error for a damaged blob.
  std::expected<bool, std::string> next_job();
  // Whether some path of the job moved to is LIKE '%search%'; nothing when SQL must tell.
  std::expected<std::optional<bool>, std::string> match();

 private:
  // A path and a place of the search's anchor in it (npos for none).
  struct Chain {
    std::string text;
    size_t anchor_at = std::string_view::npos;
  };
  std::expected<void, std::string> step(Chain& chain, std::string_view data, size_t& at);

  std::string_view blob_;
  const LikeSearch& search_;
  size_t at_ = 0;
  Chain first_, path_;
  size_t count_ = 0;       // paths of the job moved to
  std::string_view rest_;  // its paths after the first
};

}  // namespace velmora::storage
