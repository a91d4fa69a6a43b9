/*
 * Supplies the shared pipeline defaults, building a fresh value on each call so callers may change
 * what they receive.
 */
#include "core/model/defaults.h"

#include "core/model/runtime_options.h"

namespace velmora {

std::vector<std::string> default_operation_order() {
  return {"crop", "resize", "rotate", "color", "sharpen", "watermark"};
}

std::string default_resize_fit() {
  return "contain";
}

std::string default_interpolation() {
  return "lanczos3";
}

RuntimeOptions default_runtime_options() {
  return RuntimeOptions{};
}

}  // namespace velmora
