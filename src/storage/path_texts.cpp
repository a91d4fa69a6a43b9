/*
 * Each path is written as its difference from an earlier one, and the blob is later walked to
 * rebuild and search the paths. Writer and walker must follow the same two chains: a job's first
 * path builds on the first path of the last job that had any, and its other paths each build on
 * the one just before. next_job must come before match; it always rebuilds the first path, so a
 * job can be passed over without breaking the next.
 */
#include "src/storage/path_texts.h"

#include <algorithm>

#include "src/storage/messages.h"

namespace velmora::storage {
namespace {

constexpr size_t kNone = std::string_view::npos;

// Seven bits a byte, lowest first, the high bit set while more follow: 300 becomes 0xAC, 0x02.
void put_varint(std::string& out, size_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The shared start, then (one byte, 4 bits each, 15 meaning "and more after") the lengths of
// the new bytes and of the shared end, then the new bytes.
void put_entry(std::string& out, std::string_view before, std::string_view path) {
  size_t start = 0, most = std::min(before.size(), path.size());
  while (start < most && before[start] == path[start]) ++start;
  // Bounded by what the shared start left over, so the two never overlap: from "aa" to "aaa" the
  // start is 2, the end 0 and one byte is new.
  size_t end = 0;
  while (start + end < most && before[before.size() - 1 - end] == path[path.size() - 1 - end]) ++end;
  size_t fresh = path.size() - start - end;
  put_varint(out, start);
  // "/a/b/d.jpg" after "/a/b/c.jpg" has start 5, one new byte and end 4, so this byte is 0x14.
  out.push_back(static_cast<char>(std::min<size_t>(fresh, 15) << 4 | std::min<size_t>(end, 15)));
  if (fresh >= 15) put_varint(out, fresh - 15);
  if (end >= 15) put_varint(out, end - 15);
  out.append(path.substr(start, fresh));
}

std::optional<size_t> read_varint(std::string_view data, size_t& at) {
  size_t value = 0;
  for (int shift = 0; shift < 64 && at < data.size(); shift += 7) {
    auto byte = static_cast<unsigned char>(data[at++]);
    value |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return value;
  }
  return std::nullopt;
}

std::unexpected<std::string> damaged() {
  return std::unexpected(std::string(kDamagedSummaryBlock));
}

}  // namespace

void put_job_paths(std::string& out, std::string& first, const std::vector<std::string>& paths) {
  put_varint(out, paths.size());
  if (paths.empty()) return;
  put_entry(out, first, paths[0]);
  first = paths[0];
  if (paths.size() == 1) return;
  std::string rest;
  for (size_t n = 1; n < paths.size(); ++n) put_entry(rest, paths[n - 1], paths[n]);
  // The size in front lets next_job jump over these entries unread; a job of one path has none.
  put_varint(out, rest.size());
  out += rest;
}

std::expected<void, std::string> PathWalk::step(Chain& chain, std::string_view data, size_t& at) {
  auto start = read_varint(data, at);
  if (!start || at >= data.size()) return damaged();
  auto sizes = static_cast<unsigned char>(data[at++]);
  std::optional<size_t> fresh = sizes >> 4, end = sizes & 15;
  if (*fresh == 15) fresh = read_varint(data, at).transform([](size_t v) { return v + 15; });
  if (fresh && *end == 15) end = read_varint(data, at).transform([](size_t v) { return v + 15; });
  const size_t before = chain.text.size();
  // Start is checked first, so that before - *start cannot wrap.
  if (!fresh || !end || *start > before || *end > before - *start || *fresh > data.size() - at) {
    return damaged();
  }
  const size_t tail_before = before - *end;
  chain.text.replace(*start, tail_before - *start, data.data() + at, *fresh);
  at += *fresh;

  // Where the anchor occurs (any place of it will do): a place within the shared start stays,
  // one within the shared end moves with it, one across the change is looked for anew; where it
  // occurred nowhere, it can only occur now around the changed bytes.
  const size_t a = search_.anchor().size();
  if (a == 0) return {};
  const std::string_view text = chain.text;
  const size_t tail = *start + *fresh;
  size_t& place = chain.anchor_at;
  if (place == kNone) {
    // A new occurrence must touch the change: with start 5, one new byte and an anchor of 4, bytes
    // 2 to 8 are enough.
    const size_t low = *start >= a - 1 ? *start - (a - 1) : 0;
    place = search_.find_anchor(text.substr(0, std::min(text.size(), tail + a - 1)), low);
  } else if (place >= tail_before) {
    place = place - tail_before + tail;
  } else if (place + a > *start) {
    // One place is remembered, not all of them, so the whole text is searched again.
    place = search_.find_anchor(text);
  }
  return {};
}

std::expected<bool, std::string> PathWalk::next_job() {
  rest_ = {};
  count_ = 0;
  if (at_ >= blob_.size()) return false;
  auto count = read_varint(blob_, at_);
  if (!count) return damaged();
  count_ = *count;
  if (count_ == 0) return true;
  auto stepped = step(first_, blob_, at_);
  if (!stepped) return std::unexpected(stepped.error());
  if (count_ > 1) {
    auto size = read_varint(blob_, at_);
    if (!size || *size > blob_.size() - at_) return damaged();
    rest_ = blob_.substr(at_, *size);
    at_ += *size;
  }
  return true;
}

std::expected<std::optional<bool>, std::string> PathWalk::match() {
  if (count_ == 0) return false;
  std::optional<bool> found = search_.match_text(first_.text, first_.anchor_at != kNone);
  if (found == true) return true;
  bool unsure = !found;
  if (count_ > 1) {
    // Worked on as a copy, since the next job's first path builds on first_.
    path_.text = first_.text;
    path_.anchor_at = first_.anchor_at;
    size_t at = 0;
    for (size_t n = 1; n < count_; ++n) {
      auto stepped = step(path_, rest_, at);
      if (!stepped) return std::unexpected(stepped.error());
      found = search_.match_text(path_.text, path_.anchor_at != kNone);
      if (found == true) return true;
      unsure = unsure || !found;
    }
    // Reached when no path matched; a match returns earlier, leaving later entries unread.
    if (at != rest_.size()) return damaged();
  }
  if (unsure) return std::nullopt;
  return false;
}

}  // namespace velmora::storage
