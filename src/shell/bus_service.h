#pragma once
// A service that an end-to-end test plays on a session bus: a connection of its own, served on a
// thread of its own, under a well-known name.

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace velmora::shell::e2e {

class BusService {
 public:
  // Connects to the bus at `address`, lets `serve` register its objects (on the service's thread,
  // where their calls are answered), then owns `name`; true once the name is owned.
  bool start(const std::string& address, const std::string& name,
             std::function<void(GDBusConnection*)> serve);
  // Ends the thread and leaves the bus, so that another service may own the name at once.
  ~BusService();
  GDBusConnection* bus() const { return bus_; }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> owned_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace velmora::shell::e2e
