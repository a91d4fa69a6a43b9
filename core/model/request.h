#pragma once
// Request: the first line a worker reads, the job's paths and its pipeline.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/writer.h"
#include "core/model/pipeline.h"

namespace velmora {

struct Request {
  std::vector<std::string> paths;
  Pipeline pipeline;

  friend bool operator==(const Request&, const Request&) = default;
};

// One request line, with or without its "\n" (one "\n" and then one "\r" are removed). An object
// {"paths":…,"pipeline":…} or an array [paths, pipeline]; errors end with the position suffix.
std::expected<Request, std::string> read_worker_request(std::string_view line);

// {"paths":[…],"pipeline":{…}} with the pipeline in declaration order; no line end.
void write_worker_request(json::JsonWriter& w, const Request& request);
void write_worker_request(std::string& out, const Request& request);
std::expected<void, std::string> write_worker_request(const json::Stream& stream, const Request& request);

}  // namespace velmora
