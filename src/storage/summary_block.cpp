/*
 * Packs a list of summary jobs into byte strings and reads them back part by part. encode_block
 * writes a head with totals by group, the job records led by their durations, the titles, the
 * paths, and a part with pipelines and gram bits. decode_head, sum_head, BlockJobs::next and
 * decode_grams each read just the parts they need, in the order the encoder wrote them, so a
 * change on one side needs the same change on the other. Reads go through Reader, whose first
 * failure sticks, which lets a decoder read a whole record and test for damage once.
 */
#include "src/storage/summary_block.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>

#include "src/storage/messages.h"
#include "src/storage/path_texts.h"

namespace velmora::storage {
namespace {

// The first byte of the head; decode_head and sum_head refuse any other value. A changed layout
// needs a new number, or blocks already stored would be misread.
constexpr char kVersion = 1;
// Bits of the head's second byte. Without kReadable the head ends after max_jd, and the job
// records hold ids alone.
constexpr unsigned char kReadable = 1, kLoose = 2;

// Seven bits to a byte, lowest first, with the top bit set while more follow. 300 becomes 0xAC
// 0x02: the low seven bits 44 with the top bit added, then 2.
void put_varint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}
// Folds the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. Written as plain unsigned, -1 would take ten bytes.
void put_signed(std::string& out, int64_t value) {
  put_varint(out, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
}
// Eight bytes in the machine's own order, at a fixed width so that duration_at can reach a value
// by its position.
void put_double(std::string& out, double value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}
void put_fixed32(std::string& out, uint32_t value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}
void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out.append(text);
}

// Reads what the put_ functions wrote; `ok` turns false at the first read past the end.
class Reader {
 public:
  // `at` must not lie past the end: number() and text() subtract it from the size as unsigned
  // values, which would wrap.
  explicit Reader(std::string_view data, size_t at = 0) : data_(data), at_(at) {}
  // Takes ten bytes at most, for shifts 0 to 63; a tenth byte that still announces another is a
  // failure.
  uint64_t varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= data_.size()) return fail();
      auto byte = static_cast<unsigned char>(data_[at_++]);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (byte < 0x80) return value;
    }
    return fail();
  }
  // Undoes put_signed: the lowest bit becomes a mask of all zeros or all ones. For 5 that is 2 xor
  // all ones, which gives -3.
  int64_t signed_value() {
    uint64_t v = varint();
    return static_cast<int64_t>((v >> 1) ^ (~(v & 1) + 1));
  }
  double number() {
    double value = 0;
    if (data_.size() - at_ < sizeof value) return static_cast<double>(fail());
    std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  unsigned char byte() {
    if (at_ >= data_.size()) return static_cast<unsigned char>(fail());
    return static_cast<unsigned char>(data_[at_++]);
  }
  // Compares the size with what is left instead of adding it to the position, so a huge damaged
  // size cannot overflow. The result points into the data and lives no longer than it.
  std::string_view text() {
    uint64_t size = varint();
    if (size > data_.size() - at_) return fail(), std::string_view();
    std::string_view t = data_.substr(at_, size);
    at_ += size;
    return t;
  }
  // An index below `count`.
  size_t index(size_t count) {
    // A failure yields 0, so a caller may index a list at once and check ok() later, provided the
    // list is not empty.
    uint64_t i = varint();
    if (i >= count) fail();
    return ok_ ? static_cast<size_t>(i) : 0;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return at_ >= data_.size(); }
  size_t at() const { return at_; }

 private:
  // Moving to the end makes later reads of a byte or number fail as well, and the zero returned
  // keeps counts and sizes harmlessly small.
  uint64_t fail() {
    ok_ = false;
    at_ = data_.size();
    return 0;
  }
  std::string_view data_;
  size_t at_;
  bool ok_ = true;
};

// False on overflow, when `sum` already holds the wrapped value and must not be used.
bool add(int64_t& sum, int64_t value) {
  return !__builtin_add_overflow(sum, value, &sum);
}

}  // namespace

// Gives nothing when a group's sum overflows or a pipeline id does not fit 32 bits; the parts
// built so far are dropped. For an empty list max_jd stays at minus infinity.
std::optional<EncodedBlock> encode_block(const std::vector<SummaryJob>& jobs) {
  std::vector<std::string> names;
  std::map<std::string, size_t, std::less<>> name_index;
  // Statuses and labels share one list, numbered by first use. Two jobs "done"/"A" and "done"/"B"
  // give done 0, A 1, B 2, and the records store only these numbers.
  auto name_of = [&](const std::string& name) {
    auto [it, fresh] = name_index.try_emplace(name, names.size());
    if (fresh) names.push_back(name);
    return it->second;
  };
  // Jobs of the same status and label still form two groups when some have errors and others have
  // none.
  std::map<std::tuple<size_t, size_t, bool>, SummaryGroup> groups;
  std::vector<int64_t> pipelines;
  double max_jd = -std::numeric_limits<double>::infinity();
  bool loose = false;
  EncodedBlock block;
  std::string title_bits(kTitleGramBytes, '\0'), path_bits(kGramBytes, '\0'), first_path;
  // The durations first, at fixed places.
  for (const SummaryJob& job : jobs) put_double(block.jobs, job.duration);
  int64_t previous = 0;
  for (size_t n = 0; n < jobs.size(); ++n) {
    const SummaryJob& job = jobs[n];
    size_t status = name_of(job.status), label = name_of(job.label);
    SummaryGroup& group = groups[{status, label, job.errors > 0}];
    group.status = job.status;
    group.label = job.label;
    group.has_errors = job.errors > 0;
    if (!add(group.jobs, 1) || !add(group.done, job.done) || !add(group.errors, job.errors) ||
        !add(group.saved, job.saved)) {
      return std::nullopt;
    }
    group.duration += job.duration;
    if (job.jd > max_jd) max_jd = job.jd;
    loose = loose || job.loose;
    // Pipeline ids are of 32 bits.
    if (job.pipeline < 0 || job.pipeline > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    bool known = false;
    for (int64_t p : pipelines) known = known || p == job.pipeline;
    if (!known) pipelines.push_back(job.pipeline);
    // The first id is stored whole, then the drop from the one before: 120, 118, 117 become 120,
    // 2, 1. Falling ids give the shortest bytes, but the signed form takes any order.
    put_signed(block.jobs, n == 0 ? job.id : previous - job.id);
    previous = job.id;
    put_double(block.jobs, job.jd);
    put_varint(block.jobs, status);
    put_varint(block.jobs, label);
    // BlockJobs::next reads these six values back in this same order.
    for (int64_t value : {job.total, job.done, job.errors, job.input_size, job.output_size, job.saved}) {
      put_signed(block.jobs, value);
    }
    put_signed(block.jobs, job.pipeline);
    block.jobs.push_back(job.loose ? 1 : 0);
    put_text(block.titles, job.titles);
    add_grams(job.titles, title_bits);
    put_job_paths(block.paths, first_path, job.paths);
    for (const auto& path : job.paths) add_grams(path, path_bits);
  }
  block.head.push_back(kVersion);
  block.head.push_back(static_cast<char>(kReadable | (loose ? kLoose : 0)));
  put_varint(block.head, jobs.size());
  put_double(block.head, max_jd);
  put_varint(block.head, names.size());
  for (const auto& name : names) put_text(block.head, name);
  put_varint(block.head, groups.size());
  for (const auto& [key, group] : groups) {
    put_varint(block.head, std::get<0>(key));
    put_varint(block.head, std::get<1>(key));
    block.head.push_back(group.has_errors ? 1 : 0);
    put_signed(block.head, group.jobs);
    put_signed(block.head, group.done);
    put_signed(block.head, group.errors);
    put_signed(block.head, group.saved);
    put_double(block.head, group.duration);
  }
  put_varint(block.head, pipelines.size());
  for (int64_t p : pipelines) put_signed(block.head, p);
  block.grams.push_back(loose ? 1 : 0);
  put_varint(block.grams, pipelines.size());
  // Fixed width lets decode_grams check the count against the bytes left before it copies. The
  // range check above keeps the cast from losing anything.
  for (int64_t p : pipelines) put_fixed32(block.grams, static_cast<uint32_t>(p));
  block.grams += title_bits;
  block.grams += path_bits;
  block.max_jd = max_jd;
  return block;
}

// Keeps only the ids, for jobs whose details are not stored. There are no durations in front of
// them, so the records begin at the first byte. An infinite max_jd is not below any finite date it
// is compared with.
EncodedBlock encode_unreadable_block(const std::vector<int64_t>& ids) {
  EncodedBlock block;
  block.head.push_back(kVersion);
  block.head.push_back(0);
  put_varint(block.head, ids.size());
  put_double(block.head, std::numeric_limits<double>::infinity());
  for (size_t n = 0; n < ids.size(); ++n) put_signed(block.jobs, n == 0 ? ids[n] : ids[n - 1] - ids[n]);
  block.grams.push_back(1);
  put_varint(block.grams, 0);
  block.max_jd = std::numeric_limits<double>::infinity();
  return block;
}

// Besides a failed read, bytes left over after the last field count as damage.
std::expected<BlockHead, std::string> decode_head(std::string_view blob) {
  Reader r(blob);
  BlockHead head;
  if (r.byte() != kVersion) return std::unexpected(std::string(kDamagedSummaryBlock));
  unsigned char flags = r.byte();
  head.readable = (flags & kReadable) != 0;
  head.loose = (flags & kLoose) != 0;
  head.job_count = static_cast<int64_t>(r.varint());
  head.max_jd = r.number();
  if (head.readable) {
    uint64_t names = r.varint();
    // A damaged count could ask for enormous memory. Each name takes at least one byte, so the
    // blob's size is a bound that no sound head exceeds; the same holds for groups.
    head.names.reserve(std::min<uint64_t>(names, blob.size()));
    for (uint64_t n = names; n > 0 && r.ok(); --n) head.names.emplace_back(r.text());
    uint64_t groups = r.varint();
    head.groups.reserve(std::min<uint64_t>(groups, blob.size()));
    for (uint64_t n = groups; n > 0 && r.ok(); --n) {
      SummaryGroup g;
      g.status = head.names.empty() ? std::string() : head.names[r.index(head.names.size())];
      g.label = head.names.empty() ? std::string() : head.names[r.index(head.names.size())];
      g.has_errors = r.byte() != 0;
      g.jobs = r.signed_value();
      g.done = r.signed_value();
      g.errors = r.signed_value();
      g.saved = r.signed_value();
      g.duration = r.number();
      head.groups.push_back(std::move(g));
    }
    for (uint64_t n = r.varint(); n > 0 && r.ok(); --n) head.pipelines.push_back(r.signed_value());
  }
  if (!r.ok() || !r.at_end()) return std::unexpected(std::string(kDamagedSummaryBlock));
  return head;
}

// Dividing the size avoids the overflow that multiplying a damaged count could bring. For three
// jobs the result is the first 24 bytes, and the records start right after them.
std::optional<std::string_view> block_durations(int64_t job_count, std::string_view jobs) {
  if (job_count < 0 || jobs.size() / sizeof(double) < static_cast<uint64_t>(job_count)) return std::nullopt;
  return jobs.substr(0, static_cast<size_t>(job_count) * sizeof(double));
}

// Adds up the groups without building names or groups in memory. It gives nothing for an
// unreadable block, a failed read, or groups whose jobs do not add up to the head's count.
std::optional<HeadSums> sum_head(std::string_view blob) {
  Reader r(blob);
  if (r.byte() != kVersion || (r.byte() & kReadable) == 0) return std::nullopt;
  HeadSums sums;
  auto count = static_cast<int64_t>(r.varint());
  // Read only to step over max_jd.
  r.number();
  uint64_t names = r.varint();
  for (uint64_t n = names; n > 0 && r.ok(); --n) r.text();
  int64_t jobs = 0;
  for (uint64_t n = r.varint(); n > 0 && r.ok(); --n) {
    r.index(names);
    r.index(names);
    r.byte();
    jobs += r.signed_value();
    sums.done += r.signed_value();
    sums.errors += r.signed_value();
    sums.saved += r.signed_value();
    r.number();
  }
  if (!r.ok() || jobs != count) return std::nullopt;
  sums.jobs = count;
  return sums;
}

// Does not check `n`, which must be below the job count that `durations` was cut for.
double duration_at(std::string_view durations, size_t n) {
  double value = 0;
  std::memcpy(&value, durations.data() + n * sizeof value, sizeof value);
  return value;
}

// Moves `at` only on success. An empty text is a valid result, distinct from nothing.
std::optional<std::string_view> next_titles(std::string_view titles, size_t& at) {
  Reader r(titles, at);
  std::string_view text = r.text();
  if (!r.ok()) return std::nullopt;
  at = r.at();
  return text;
}

// Steps to the next job: true with the fields filled in, false at the end, an error on damage.
// After an error some fields may already belong to the broken record, so none should be used.
std::expected<bool, std::string> BlockJobs::next() {
  std::optional<std::string_view> durations;
  if (head_.readable) {
    durations = block_durations(head_.job_count, jobs_);
    if (!durations) return std::unexpected(std::string(kDamagedSummaryBlock));
    // Only the first call skips the durations; later ones continue where the last record ended.
    if (!started_) at_ = durations->size();
  }
  if (at_ >= jobs_.size()) return false;
  Reader r(jobs_, at_);
  int64_t delta = r.signed_value();
  // The stored drop is taken off the id before it: after 120, a 2 gives 118.
  id = started_ ? id - delta : delta;
  started_ = true;
  if (head_.readable) {
    size_t count = head_.names.size();
    jd = r.number();
    status = count == 0 ? std::string_view() : head_.names[r.index(count)];
    label = count == 0 ? std::string_view() : head_.names[r.index(count)];
    for (int64_t* value : {&total, &done, &errors, &input_size, &output_size, &saved})
      *value = r.signed_value();
    // More records than the head counts would read past the durations, so this has to come before
    // duration_at.
    if (n_ >= static_cast<size_t>(head_.job_count)) return std::unexpected(std::string(kDamagedSummaryBlock));
    duration = duration_at(*durations, n_++);
    pipeline = r.signed_value();
    loose = r.byte() != 0;
    if (count == 0) return std::unexpected(std::string(kDamagedSummaryBlock));
    // Titles are stored apart but in job order, so one text is taken for each record to keep the
    // two in step.
    if (titles_) {
      auto text = next_titles(*titles_, title_at_);
      if (!text) return std::unexpected(std::string(kDamagedSummaryBlock));
      titles = *text;
    }
  }
  if (!r.ok()) return std::unexpected(std::string(kDamagedSummaryBlock));
  at_ = r.at();
  return true;
}

// Refills `g`, whose bit views point into `grams` and must not outlive it.
std::expected<void, std::string> decode_grams(std::string_view grams, BlockGrams& g) {
  Reader r(grams);
  g.loose = r.byte() != 0;
  g.pipelines.clear();
  g.title_bits = g.path_bits = std::string_view();
  const uint64_t count = r.varint();
  // The count is checked against the bytes left before it sizes the list.
  if (!r.ok() || count > (grams.size() - r.at()) / sizeof(uint32_t))
    return std::unexpected(std::string(kDamagedSummaryBlock));
  g.pipelines.resize(count);
  const char* ids = grams.data() + r.at();
  for (size_t n = 0; n < count; ++n) {
    uint32_t id;
    std::memcpy(&id, ids + n * sizeof id, sizeof id);
    g.pipelines[n] = id;
  }
  std::string_view bits = grams.substr(r.at() + count * sizeof(uint32_t));
  // A block from encode_unreadable_block ends here and leaves both views empty. Otherwise both
  // sets of bits must be there in full.
  if (bits.empty()) return {};
  if (bits.size() != kTitleGramBytes + kGramBytes) return std::unexpected(std::string(kDamagedSummaryBlock));
  g.title_bits = bits.substr(0, kTitleGramBytes);
  g.path_bits = bits.substr(kTitleGramBytes);
  return {};
}

}  // namespace velmora::storage
