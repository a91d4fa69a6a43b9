#pragma once
// Keeps window mode to one process per user: the first one owns the application's name on the
// session bus (or, without a bus, the local socket of core/platform/single_instance.h); a later one
// hands over to it and ends.

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace velmora::shell {

class InstanceGuard {
 public:
  enum class Outcome { kPrimary, kHandedOver };

  // Claims the identifier. As the first instance: kPrimary, and `on_second_instance` runs on the
  // main loop with the arguments and working folder of every later launch, and the activation
  // token its launcher gave it (empty without one, and over the local socket). Otherwise the running
  // instance is told (waiting at most 10 s) and the answer is kHandedOver, whether or not the
  // hand-over went through.
  static Outcome claim(const std::string& identifier, std::vector<std::string> args,
                       std::function<void(std::vector<std::string> args, std::string cwd, std::string token)>
                           on_second_instance,
                       std::unique_ptr<InstanceGuard>& guard);

  ~InstanceGuard();
  // The session bus that holds the name; nullptr where the local socket keeps the one instance.
  GDBusConnection* bus() const;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  struct State;

 private:
  explicit InstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velmora::shell
