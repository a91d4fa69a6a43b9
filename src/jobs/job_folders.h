#pragma once
// JobFolders: the output folders of one job, shared by its threads. The job makes the missing
// ones, notes the change each made to its parent, and makes those durable before a file that
// lands below them is placed, so that no output's name hangs from a folder entry a crash could
// lose, whichever thread made the folder. It also clears each folder once, at its first use, of
// the temporary outputs that ended processes left there.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace velmora::jobs {

class JobFolders {
 public:
  // Makes `folder` with every missing parent (mode 0777 before the umask): nothing, or the
  // system's text of the making that failed.
  std::expected<void, std::string> create(const std::string& folder);

  // Makes durable the entry of every folder this job made on the way to `folder` (`folder` too),
  // and the first time the job writes into `folder`, removes its leftover temporary outputs.
  // The system's text when a sync fails; leftovers that cannot be removed are left.
  std::expected<void, std::string> prepare(const std::string& folder);

 private:
  std::mutex mutex_;
  // Each folder made by the job: its parent and the number of the change made there.
  std::map<std::string, std::pair<std::string, std::uint64_t>> made_;  // guarded by mutex_
  std::set<std::string> cleared_;                                      // guarded by mutex_
};

}  // namespace velmora::jobs
