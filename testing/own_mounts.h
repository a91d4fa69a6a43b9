#pragma once
// Test helper: runs a function in a forked child with a mount namespace of its own (inside a user
// namespace of its own when the test is not privileged), where it may bind folders and mount
// file systems that vanish with it.

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace velmora::testing {

// Why no mount namespace of its own can be had here (for a skip note); nothing when it can.
std::optional<std::string> own_mounts_unavailable();

// The text `body` returned in such a child, limited to `seconds` of run time; or a description of
// how the child ended otherwise.
std::expected<std::string, std::string> run_with_own_mounts(unsigned seconds,
                                                            const std::function<std::string()>& body);

// Inside such a child: shows `folder` at `at` as well (mount --bind); the system's error text.
std::string bind_folder(const std::string& folder, const std::string& at);

// Inside such a child: makes the folder mounted at `at` (a bind mount) read-only; the system's
// error text.
std::string make_read_only(const std::string& at);

// Inside such a child: mounts an empty file system in memory of `size` (as tmpfs reads it: "4m",
// "1m") at `at`; the system's error text.
std::string mount_empty(const std::string& at, const std::string& size = "4m");

// Inside such a child: unmounts what is mounted at `at`; the system's error text.
std::string unmount(const std::string& at);

}  // namespace velmora::testing
