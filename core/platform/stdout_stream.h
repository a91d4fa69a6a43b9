#pragma once
// The process's standard output as a stream for the JSON writer.

#include "core/json/writer.h"

namespace velmora::platform {

// Standard output through C stdio, so its buffering applies; a failed write gives the system's
// description, e.g. "Broken pipe (os error 32)".
json::Stream stdout_stream();

}  // namespace velmora::platform
