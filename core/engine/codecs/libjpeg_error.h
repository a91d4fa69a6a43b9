#pragma once
// Internal: the error manager that the JPEG decoder and encoder give libjpeg: an error_exit that
// keeps the library's text (or the engine's for a memory or scan limit) and jumps back to the
// caller's setjmp instead of ending the process, and no warnings printed.

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <csetjmp>
#include <string>

namespace velmora::engine::detail {

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  std::string message;
  bool scan_limit = false;
};

// Keeps the text of the failure and jumps to `jump`.
[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo);

// Warnings and trace messages: none are printed.
void jpeg_emit_message(j_common_ptr cinfo, int level);

}  // namespace velmora::engine::detail
