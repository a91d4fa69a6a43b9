/*
 * Names the calling thread through pthreads.
 */
#include "core/platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace velmora::platform {

void name_this_thread(std::string_view name) {
  // Linux rejects longer names instead of cutting them.
  std::string text(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace velmora::platform
