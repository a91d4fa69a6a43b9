#pragma once
// JobOutputs: the files one job has placed and the files that are its sources, so that within the
// job no output ever replaces another of its outputs or any of its sources, and no two files
// report one output. Shared by the threads of the job; a placement looks it up and notes its file
// while holding its lock, so that the check and the naming are one step among the job's threads.
// Its records live as long as the job, so they are kept in pages of their own: among the short-lived
// buffers of each file in malloc's heaps they would keep those heaps from being reused or given back.

#include <functional>
#include <map>
#include <memory_resource>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/file_status.h"

namespace velmora::engine {

class JobOutputs {
 public:
  JobOutputs();
  // The sources as they are now (by device and inode, following links); a path that cannot be
  // read is no file to protect.
  explicit JobOutputs(const std::vector<std::string>& sources);
  JobOutputs(const JobOutputs&) = delete;
  JobOutputs& operator=(const JobOutputs&) = delete;

  // Held across a placement's look-ups and its naming.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // With the lock held. Whether the file at `path` (following links) is a source of the job.
  bool holds_source(const std::string& path) const;
  // With the lock held. Whether the name `path` itself holds a file this job placed.
  bool holds_output(const std::string& path) const;
  // With the lock held: the file `id` now stands under `path` for this job.
  void note_output(const std::string& path, const platform::FileId& id);

  // Whether `path` still holds the file this job placed there (a name this job did not place
  // counts as standing: nothing is known against it).
  bool output_stands(const std::string& path);
  // The source `id` is gone: its number may name a new file from now on.
  void forget_source(const platform::FileId& id);

  // Whether the file under `output` may be what an earlier run of the job placed for `source`
  // and never recorded (its host died), so that the same bytes take its name over; set before
  // the job's files start.
  using EarlierOutput = std::function<bool(const std::string& source, const std::string& output)>;
  void set_earlier_output(EarlierOutput check) { earlier_output_ = std::move(check); }
  bool may_be_earlier_output(const std::string& source, const std::string& output) const {
    return earlier_output_ && earlier_output_(source, output);
  }

 private:
  std::mutex mutex_;
  std::pmr::unsynchronized_pool_resource records_;      // guarded by mutex_
  std::pmr::set<platform::FileId> sources_{&records_};  // guarded by mutex_
  std::pmr::set<platform::FileId> outputs_{&records_};  // guarded by mutex_
  // The path of each output; guarded by mutex_.
  std::pmr::map<std::pmr::string, platform::FileId, std::less<>> named_{&records_};
  EarlierOutput earlier_output_;
};

// Puts `outputs` over every export on the calling thread for as long as it lives.
class ScopedJobOutputs {
 public:
  explicit ScopedJobOutputs(JobOutputs* outputs);
  ~ScopedJobOutputs();
  ScopedJobOutputs(const ScopedJobOutputs&) = delete;
  ScopedJobOutputs& operator=(const ScopedJobOutputs&) = delete;

 private:
  JobOutputs* outer_;
};

// The calling thread's job, or nothing (an export alone).
JobOutputs* current_job_outputs();

}  // namespace velmora::engine
