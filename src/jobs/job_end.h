#pragma once
// JobEnd: how a job ended, as its starter sees it when it records what goes with the end (the
// seen markers of an automatic job).

#include <string>
#include <vector>

namespace velmora::jobs {

struct JobEnd {
  // Stopped because the process ends, not by the job itself or the user.
  bool quit = false;
  // The paths of the files that the worker finished (done or failed), in the order reported.
  std::vector<std::string> finished;
};

}  // namespace velmora::jobs
