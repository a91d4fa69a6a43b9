#pragma once
// The defaults that the pipeline readers and the image engine share, so that both agree.

#include <string>
#include <vector>

namespace velmora {

struct RuntimeOptions;

// "crop", "resize", "rotate", "color", "sharpen", "watermark".
std::vector<std::string> default_operation_order();
// "contain".
std::string default_resize_fit();
// "lanczos3".
std::string default_interpolation();
// The runtime options of a pipeline that carries none (the member initialisers of RuntimeOptions).
RuntimeOptions default_runtime_options();

}  // namespace velmora
