#pragma once
// A mutex that is marked poisoned when the work done under it ends abnormally (an exception
// leaves it); from then on every user of it gets kPoisonedLock and touches nothing.

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "core/platform/messages.h"

namespace velmora::platform {

struct PoisonLock {
  std::mutex mutex;
  bool poisoned = false;  // guarded by mutex; never cleared
};

// Runs `body` (which returns a std::expected<T, std::string>) with the lock held. An exception
// escaping `body` poisons the lock and becomes the error text, so it never crosses the caller.
template <class Body>
auto run_locked(PoisonLock& lock, Body&& body) -> decltype(body()) {
  std::lock_guard guard(lock.mutex);
  if (lock.poisoned) return std::unexpected(std::string(kPoisonedLock));
  try {
    return body();
  } catch (const std::exception& e) {
    lock.poisoned = true;
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    lock.poisoned = true;
    return std::unexpected(std::string(kFailedHoldingLock));
  }
}

}  // namespace velmora::platform
