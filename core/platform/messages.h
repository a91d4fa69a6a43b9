/*
 * Keeps the wording of the layer's errors in one place. Fixed texts are string_view constants that
 * stay valid for the whole process, while texts with a path, number or mode are built by inline
 * functions that return a new string. The returned string holds its own copy, so the arguments
 * need not outlive the call.
 */
#pragma once
// The texts that the Linux layer returns: system errors, locks, module loading, folder watching
// and the single-instance hand-over.

#include <cstdio>
#include <string>
#include <string_view>

namespace velmora::platform {

// "{message} (os error {code})", the text of a system error.
inline std::string os_error_with_code(std::string_view message, int code) {
  // Copies the message before appending: "Broken pipe" with code 32 becomes "Broken pipe (os error
  // 32)".
  std::string s(message);
  s.append(" (os error ").append(std::to_string(code)).append(")");
  return s;
}

// Locks, modules and watchers.
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
// Stands in where run_locked catches something not derived from std::exception, which has no
// what() to report. Later calls on that lock get kPoisonedLock instead.
inline constexpr std::string_view kFailedHoldingLock = "operation failed while holding the lock";
// The text when the loader fails without saying why.
inline constexpr std::string_view kUnknownLoaderError = "unknown loader error";
inline constexpr std::string_view kWatcherAlreadyStarted = "The watcher has already been started";

// The single-instance socket and its hand-over; `path` is the socket's path.
inline constexpr std::string_view kHandoverTimedOut = "hand-over timed out";
inline constexpr std::string_view kHandoverTooLarge = "hand-over too large";
inline constexpr std::string_view kHandoverWriteFailed = "hand-over write failed";
inline constexpr std::string_view kHandoverReadFailed = "hand-over read failed";
inline constexpr std::string_view kNotHandoverMessage = "not a hand-over message";
inline constexpr std::string_view kTruncatedHandover = "truncated hand-over message";
inline constexpr std::string_view kAcceptFailed = "accept failed";
inline constexpr std::string_view kSocketFailed = "socket failed";
inline constexpr std::string_view kListenFailed = "listen failed";
inline constexpr std::string_view kOtherUsersInstance = "the running instance belongs to another user";
inline constexpr std::string_view kNoAcknowledgement = "the running instance did not acknowledge";
inline std::string socket_path_too_long(std::string_view path) {
  return std::string("socket path too long: ").append(path);
}
// Takes the socket's path and adds the ".lock" suffix itself, so "/r/s" is reported as
// "/r/s.lock". A caller that passed the lock file's own path would get the suffix twice.
inline std::string cannot_open_claim_lock(std::string_view path) {
  return std::string("cannot open ").append(path).append(".lock");
}
inline std::string cannot_take_claim_lock(std::string_view path) {
  return std::string("cannot lock ").append(path).append(".lock");
}
inline std::string cannot_bind(std::string_view path) {
  return std::string("cannot bind ").append(path);
}
inline std::string cannot_reach(std::string_view path) {
  return std::string("cannot reach ").append(path);
}
inline std::string not_a_socket(std::string_view path) {
  return std::string(path).append(" exists and is not a socket");
}
inline std::string cannot_claim(std::string_view path) {
  return std::string("cannot claim ").append(path);
}

// The runtime folder that holds the socket.
inline constexpr std::string_view kRuntimeDirUnset = "XDG_RUNTIME_DIR is not set to an absolute path";
inline constexpr std::string_view kNoPrivateRuntimeFolder = "no cache folder for a private runtime folder";
// `why` completes the sentence after the colon: "/r" with mode_not_private(0755) gives "/r is not
// a private folder: mode 0755, not 0700".
inline std::string not_a_private_folder(std::string_view path, std::string_view why) {
  return std::string(path).append(" is not a private folder: ").append(why);
}
inline constexpr std::string_view kNotAFolder = "not a folder";
inline std::string owned_by_another_user(unsigned uid) {
  return "owned by user " + std::to_string(uid);
}
// Prints octal with at least four digits, so 0755 reads "0755" and 0 reads "0000". The buffer
// holds seven digits and the terminator; snprintf cuts off anything longer instead of writing past
// it.
inline std::string mode_not_private(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return std::string("mode ").append(text).append(", not 0700");
}

}  // namespace velmora::platform
