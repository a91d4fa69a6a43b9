#pragma once
// An ICC profile's bytes as the files of a process share them: one immutable copy for every file
// that carries the same bytes, found by their content while anything holds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace velmora::engine {

// A profile's shared copy; null for none.
using ProfileBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// The shared copy of `bytes`: the one already held when another file carries the same bytes (and
// `bytes` are freed), else `bytes` themselves, shared from now on.
ProfileBytes share_profile(std::vector<std::uint8_t> bytes);

// A profile that comes in parts (a JPEG's APP2 segments), taken without a copy of its own while
// it is one already shared: its parts are compared with that copy as they come, or, when another
// file is reading the same profile, with its copy once that file has read it all. From the first
// byte that differs, or when no copy has the same header, it is put together as its own.
class ProfileParts {
 public:
  ProfileParts();
  ProfileParts(const ProfileParts&) = delete;
  ProfileParts& operator=(const ProfileParts&) = delete;
  // A copy that other files wait for is given up when it was not finished.
  ~ProfileParts();

  // Room for `bytes` in a copy of its own, when it comes to one (a bound the parts announce).
  void reserve(std::size_t bytes) { reserve_ = bytes; }
  void append(std::span<const std::uint8_t> part);
  std::size_t size() const { return size_; }

  // The profile, as the shared copy.
  ProfileBytes finish();
  // The bytes in the order they came, as the caller's own (to put them in another order).
  std::vector<std::uint8_t> take();

  struct Copy;

 private:
  void start(std::span<const std::uint8_t> part);
  void lead(std::span<const std::uint8_t> part);
  void go_alone(std::span<const std::uint8_t> part);

  std::shared_ptr<Copy> lead_;   // the copy this file reads, which others may wait for
  std::shared_ptr<Copy> match_;  // the shared copy its bytes have matched so far
  std::vector<std::uint8_t> own_;
  std::size_t size_ = 0;
  std::size_t reserve_ = 0;
  bool started_ = false;
};

}  // namespace velmora::engine
