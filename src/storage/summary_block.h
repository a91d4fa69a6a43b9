#pragma once
// One summary block: the dashboard's values and the searchable texts of a range of consecutive
// job ids, packed into a few blobs so that a search reads a few dozen jobs per row: the titles
// and notes apart from the paths, each with their own grams, so that a word of the one does not
// make a search read the other.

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
  // Title and notes in ASCII lower case, each behind kTextSeparator; the file paths in ASCII
  // lower case. When `loose`, some text could not be kept and the search asks SQL instead.
  std::string titles;
  std::vector<std::string> paths;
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
  std::string head, grams, jobs, titles, paths;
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

// The job count and the sums of all groups of a readable head, read without taking it apart;
// nothing for a damaged or unreadable one.
struct HeadSums {
  int64_t jobs = 0, done = 0, errors = 0, saved = 0;
};
std::optional<HeadSums> sum_head(std::string_view head);

// The duration of each job of a readable block, in the order of its jobs (nothing when the
// jobs blob is damaged): a search that every job of a block matches sums them in page order
// without reading the rest.
std::optional<std::string_view> block_durations(int64_t job_count, std::string_view jobs);
double duration_at(std::string_view durations, size_t n);

// The titles and notes of the next job of a titles blob, read from `at` on; nothing when the
// blob is damaged.
std::optional<std::string_view> next_titles(std::string_view titles, size_t& at);

// Walks the jobs blob of a block in descending order of id. `titles` of the job read last is a
// view into the titles blob, when that was given.
class BlockJobs {
 public:
  BlockJobs(const BlockHead& head, std::string_view jobs, std::optional<std::string_view> titles)
      : head_(head), jobs_(jobs), titles_(titles) {}
  // The next job, nothing at the end; an error for a damaged blob.
  std::expected<bool, std::string> next();

  int64_t id = 0;
  double jd = 0;
  std::string_view status, label;
  int64_t total = 0, done = 0, errors = 0, input_size = 0, output_size = 0, saved = 0;
  double duration = 0;
  int64_t pipeline = 0;
  bool loose = false;
  std::string_view titles;

 private:
  const BlockHead& head_;
  std::string_view jobs_;
  std::optional<std::string_view> titles_;
  size_t at_ = 0, title_at_ = 0, n_ = 0;
  bool started_ = false;
};

// What a search asks of a block before it reads its texts: whether some job's texts are asked
// of SQL, the pipeline ids of its jobs (4 bytes each as stored, read without decoding) and the
// grams of its titles and notes and of its paths.
struct BlockGrams {
  bool loose = true;
  std::vector<int64_t> pipelines;
  // kTitleGramBytes and kGramBytes bytes; empty when the block holds no readable values.
  std::string_view title_bits, path_bits;
};
// Into `out`, whose room is used again.
std::expected<void, std::string> decode_grams(std::string_view grams, BlockGrams& out);

}  // namespace velmora::storage
