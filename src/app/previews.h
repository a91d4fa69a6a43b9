#pragma once
// The preview commands: inspect_image, estimate_image, compare_image and compare_sample_image.
// Their work runs on the preview pool side by side; storage::preview_lock() guards the inspection
// cache's folder (which clearing the cache also takes) and breaks for good when a task throws.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/model/pipeline.h"
#include "src/app/answer.h"
#include "src/app/app.h"

namespace velmora::app {

inline constexpr std::string_view kSampleFileName = "operation-preview-sample.png";

// The built-in preview sample, the same PNG as the page's.
std::span<const std::uint8_t> preview_sample_png();

// The pipeline with runtime options from the stored preferences when it has none.
Pipeline with_preference_runtime(App& app, Pipeline pipeline);

// Blocking work, called on a pool thread.
Answer inspect_image_task(App& app, const std::string& path, std::uint32_t max_edge);
Answer estimate_image_task(App& app, const std::string& path, const Pipeline& pipeline);
Answer compare_image_task(App& app, const std::string& path, const Pipeline& pipeline);
Answer compare_sample_image_task(App& app, const Pipeline& pipeline);

}  // namespace velmora::app
