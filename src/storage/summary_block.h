#pragma once
// One summary block: the dashboard's values and the searchable texts of a range of consecutive
// job ids, packed into a few blobs so that a search reads a few hundred jobs per row.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/storage/like_search.h"

namespace velmora::storage {

// What the dashboard needs of one job, as the full-scan statement computes it.
struct SummaryJob {
  int64_t id = 0;
  double jd = 0;  // julianday(created_at); NaN when created_at is no time
  std::string status, label;
  int64_t total = 0, done = 0, errors = 0, input_size = 0, output_size = 0, saved = 0;
  double duration = 0;
  int64_t pipeline = 0;  // its pipeline text's id in summary_pipelines
  // Title, notes and file paths in ASCII lower case, each behind kTextSeparator; when `loose`,
  // some text could not be kept and the search asks SQL about this job instead.
  std::string texts;
  bool loose = false;
};

// Job count and sums of the block's jobs of one status, preset label and "has a failed file".
struct SummaryGroup {
  std::string status, label;
  bool has_errors = false;
  int64_t jobs = 0, done = 0, errors = 0, saved = 0;
  double duration = 0;
};

// The blobs of one block row, and its latest job time (-infinity when no job has one).
struct EncodedBlock {
  std::string head, grams, jobs, texts;
  double max_jd = 0;
};

// The jobs in descending order of id. Nothing when a group's sums overflow.
std::optional<EncodedBlock> encode_block(const std::vector<SummaryJob>& jobs);
// A block of jobs whose values could not be read: only their ids, in descending order.
EncodedBlock encode_unreadable_block(const std::vector<int64_t>& ids);

struct BlockHead {
  std::vector<std::string> names;  // the statuses and labels its jobs refer to
  int64_t job_count = 0;
  double max_jd = 0;      // the latest job time; -infinity when no job has one
  bool loose = false;     // some job's texts are asked of SQL
  bool readable = false;  // false for encode_unreadable_block: ids alone
  std::vector<SummaryGroup> groups;
  std::vector<int64_t> pipelines;  // the distinct pipeline ids of its jobs
};
std::expected<BlockHead, std::string> decode_head(std::string_view head);

// Walks the jobs blob of a block in descending order of id. `texts` of the job read last is a
// view into the texts blob, when that was given.
class BlockJobs {
 public:
  BlockJobs(const BlockHead& head, std::string_view jobs, std::optional<std::string_view> texts)
      : head_(head), jobs_(jobs), texts_(texts) {}
  // The next job, nothing at the end; an error for a damaged blob.
  std::expected<bool, std::string> next();

  int64_t id = 0;
  double jd = 0;
  std::string_view status, label;
  int64_t total = 0, done = 0, errors = 0, input_size = 0, output_size = 0, saved = 0;
  double duration = 0;
  int64_t pipeline = 0;
  bool loose = false;
  std::string_view texts;

 private:
  const BlockHead& head_;
  std::string_view jobs_;
  std::optional<std::string_view> texts_;
  size_t at_ = 0, text_at_ = 0;
  bool started_ = false;
};

// What a search asks of a block before it reads its texts: whether some job's texts are asked
// of SQL, the pipeline ids of its jobs and the grams of its texts.
struct BlockGrams {
  bool loose = true;
  std::vector<int64_t> pipelines;
  std::string_view bits;  // kGramBytes bytes; empty when the block holds no readable values
};
std::expected<BlockGrams, std::string> decode_grams(std::string_view grams);

}  // namespace velmora::storage
