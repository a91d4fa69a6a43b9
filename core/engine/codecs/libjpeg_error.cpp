#include "core/engine/codecs/libjpeg_error.h"

// clang-format off
#include <jerror.h>
// clang-format on

#include "core/engine/messages.h"

namespace velmora::engine::detail {

void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  const int code = cinfo->err->msg_code;
  if (err->message.empty()) {
    if (err->scan_limit) {
      err->message = kTooManyScans;
    } else if (cinfo->is_decompressor && (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY)) {
      // The library's working memory beyond max_memory_to_use, that is beyond the decode budget.
      err->message = kMemoryLimitExceeded;
    } else {
      char text[JMSG_LENGTH_MAX];
      (*cinfo->err->format_message)(cinfo, text);
      err->message = text;
    }
  }
  std::longjmp(err->jump, 1);
}

void jpeg_emit_message(j_common_ptr, int) {}

}  // namespace velmora::engine::detail
