#include "core/engine/codecs/shared_profile.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

namespace velmora::engine {

// One profile's bytes: filled by the file that reads it while it is being read, never changed after.
struct ProfileParts::Copy {
  enum class State { Reading, Read, GivenUp };

  std::vector<std::uint8_t> head;  // its first bytes, by which it is found; set before it is listed
  std::mutex mutex;
  std::condition_variable ended;    // the reading is over, read or given up
  State state = State::Reading;     // guarded by mutex
  std::vector<std::uint8_t> bytes;  // its reader's alone while it is being read
};

namespace {

using Copy = ProfileParts::Copy;

// The ICC header, which holds the profile's size, colour spaces, date and ID: profiles that begin
// alike in it are seldom apart.
constexpr std::size_t kHead = 128;

// How long a file waits for another that is reading a profile with the same header, before it reads
// its own: a reader held up by a slow disk holds up no other file for long.
constexpr auto kMostWait = std::chrono::seconds(1);

// What is reserved beyond the bytes a profile holds is given back past this.
constexpr std::size_t kMostSpare = std::size_t{1} << 20;

std::span<const std::uint8_t> head_of(std::span<const std::uint8_t> bytes) {
  return bytes.first(std::min(bytes.size(), kHead));
}

ProfileBytes shared(std::shared_ptr<Copy> copy) {
  const std::vector<std::uint8_t>* bytes = &copy->bytes;
  return ProfileBytes(std::move(copy), bytes);
}

Copy::State state_of(Copy& copy) {
  std::lock_guard lock(copy.mutex);
  return copy.state;
}

void end_reading(Copy& copy, Copy::State state) {
  {
    std::lock_guard lock(copy.mutex);
    if (copy.state != Copy::State::Reading) return;
    copy.state = state;
  }
  copy.ended.notify_all();
}

// True once `copy` is read; false when its reader gave it up or took too long.
bool wait_read(Copy& copy) {
  std::unique_lock lock(copy.mutex);
  copy.ended.wait_for(lock, kMostWait, [&] { return copy.state != Copy::State::Reading; });
  return copy.state == Copy::State::Read;
}

void give_back_spare(std::vector<std::uint8_t>& bytes) {
  if (bytes.capacity() - bytes.size() > kMostSpare) bytes.shrink_to_fit();
}

// The copies that something holds; a copy's lock is taken under this one, never the other way.
struct Copies {
  std::mutex mutex;
  std::vector<std::weak_ptr<Copy>> listed;  // guarded by mutex

  // Under the lock: the copies held whose head is `head`; those gone leave the list.
  std::vector<std::shared_ptr<Copy>> alike(std::span<const std::uint8_t> head) {
    std::vector<std::shared_ptr<Copy>> found;
    std::erase_if(listed, [&](const std::weak_ptr<Copy>& listed_copy) {
      std::shared_ptr<Copy> copy = listed_copy.lock();
      if (!copy) return true;
      if (std::ranges::equal(copy->head, head)) found.push_back(std::move(copy));
      return false;
    });
    return found;
  }

  // Under the lock.
  std::shared_ptr<Copy> add(std::span<const std::uint8_t> head) {
    auto copy = std::make_shared<Copy>();
    copy->head.assign(head.begin(), head.end());
    listed.push_back(copy);
    return copy;
  }
};

Copies& copies() {
  static Copies all;
  return all;
}

}  // namespace

ProfileBytes share_profile(std::vector<std::uint8_t> bytes) {
  Copies& all = copies();
  std::lock_guard lock(all.mutex);
  for (std::shared_ptr<Copy>& copy : all.alike(head_of(bytes))) {
    if (state_of(*copy) == Copy::State::Read && copy->bytes == bytes) return shared(std::move(copy));
  }
  std::shared_ptr<Copy> copy = all.add(head_of(bytes));
  copy->bytes = std::move(bytes);
  copy->state = Copy::State::Read;  // no other file has seen it yet
  return shared(std::move(copy));
}

ProfileParts::ProfileParts() = default;

ProfileParts::~ProfileParts() {
  if (lead_) end_reading(*lead_, Copy::State::GivenUp);
}

void ProfileParts::start(std::span<const std::uint8_t> part) {
  // A first part shorter than the header does not tell which profile it begins.
  if (part.size() < kHead) return;
  const std::span<const std::uint8_t> head = part.first(kHead);
  std::shared_ptr<Copy> other;
  {
    Copies& all = copies();
    std::lock_guard lock(all.mutex);
    for (std::shared_ptr<Copy>& copy : all.alike(head)) {
      const Copy::State state = state_of(*copy);
      if (state == Copy::State::Read) {
        match_ = std::move(copy);
        return;
      }
      if (state == Copy::State::Reading && !other) other = std::move(copy);
    }
    if (!other) {
      lead_ = all.add(head);
      lead_->bytes.reserve(reserve_);
      return;
    }
  }
  if (wait_read(*other)) {
    match_ = std::move(other);
    return;
  }
  Copies& all = copies();
  std::lock_guard lock(all.mutex);
  lead_ = all.add(head);
  lead_->bytes.reserve(reserve_);
}

void ProfileParts::append(std::span<const std::uint8_t> part) {
  if (!started_) {
    started_ = true;
    start(part);
    if (!lead_ && !match_) own_.reserve(reserve_);
  }
  if (match_) {
    const std::vector<std::uint8_t>& bytes = match_->bytes;
    if (part.size() <= bytes.size() - size_ &&
        (part.empty() || std::memcmp(bytes.data() + size_, part.data(), part.size()) == 0)) {
      size_ += part.size();
      return;
    }
    // From here on the file's own: what matched is copied from the shared bytes.
    own_.reserve(std::max(reserve_, size_ + part.size()));
    own_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size_));
    match_.reset();
  }
  std::vector<std::uint8_t>& into = lead_ ? lead_->bytes : own_;
  into.insert(into.end(), part.begin(), part.end());
  size_ += part.size();
}

ProfileBytes ProfileParts::finish() {
  if (match_) {
    if (size_ == match_->bytes.size()) return shared(std::move(match_));
    // A profile that ends where the shared one goes on.
    own_.assign(match_->bytes.begin(), match_->bytes.begin() + static_cast<std::ptrdiff_t>(size_));
    match_.reset();
  }
  if (lead_) {
    give_back_spare(lead_->bytes);
    end_reading(*lead_, Copy::State::Read);
    return shared(std::move(lead_));
  }
  give_back_spare(own_);
  return share_profile(std::move(own_));
}

std::vector<std::uint8_t> ProfileParts::take() {
  if (match_) {
    own_.assign(match_->bytes.begin(), match_->bytes.begin() + static_cast<std::ptrdiff_t>(size_));
    match_.reset();
  } else if (lead_) {
    own_ = std::move(lead_->bytes);
    end_reading(*lead_, Copy::State::GivenUp);
    lead_.reset();
  }
  return std::move(own_);
}

}  // namespace velmora::engine
