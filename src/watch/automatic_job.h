#pragma once
// run_automatic_job: the ready files of one watch folder as one ordinary job through the job
// runner, with the folder's pipeline and a runtime of the preferences and the folder; the files
// become seen once a job has run for them, and "watch-status" reports start and end.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.h"
#include "core/model/pipeline.h"
#include "src/watch/watch_folder.h"
#include "src/watch/watch_host.h"

namespace velmora::watch {

// A candidate file of a folder: the signature it had when first seen, and when that was.
struct PendingFile {
  std::string signature;
  SteadyTime first_seen;
  // Jobs that ended, not by a quit, without its result while it was under way, or without any
  // file even started: at the second it counts as handled, so that a file that breaks the
  // worker, or a job the worker refuses, is not run for ever.
  unsigned unfinished_jobs = 0;
};
// One folder's candidates by path, as the scan wrote them.
using FolderPending = std::map<std::string, PendingFile>;

enum class AutomaticJobOutcome {
  kDeclined,    // automation off, or a job running: nothing done, the files stay pending
  kNotStarted,  // the runner refused or could not start the worker: the files stay pending
  kRan,         // a job ran (whatever its result): the files it handled are seen, the rest pending
};

// The folder's pipeline with its runtime replaced: the preferences' runtime options, inputRoot
// the folder, watchId its id, stopOnError the opposite of continueOnError, collision "suffix",
// notificationPolicy its notifications.
Pipeline automatic_job_pipeline(const WatchFolder& folder, const json::Value& preferences);

// `ready` in ascending order; blocks until the job has ended. A file becomes seen, and leaves
// `pending`, as its result is recorded; files the job never came to stay pending, to run in a
// later job. The markers `gone`, as read at the scan, of files no longer in the folder are
// dropped with the job's end.
AutomaticJobOutcome run_automatic_job(const WatchHost& host, const WatchFolder& folder,
                                      const FolderSnapshot& snapshot, const FolderSnapshot& gone,
                                      std::string_view marker_key, const std::vector<std::string>& ready,
                                      FolderPending& pending);

}  // namespace velmora::watch
