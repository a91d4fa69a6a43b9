/*
 * Tests level filtering and sink removal with a sink that collects records as text.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::log {
namespace {

TEST(Log, RecordsAboveTheLevelAreDropped) {
  std::vector<std::string> seen;
  set_sink([&](Level level, std::string_view target, std::string_view message) {
    seen.push_back(std::string(level_name(level)) + " " + std::string(target) + " " + std::string(message));
  });
  set_max_level(Level::Info);
  write(Level::Debug, "t", "hidden");
  write(Level::Warn, "t", "shown");
  set_max_level(Level::Debug);
  write(Level::Debug, "t", "now shown");
  // The sink refers to the local vector and must be removed before the test returns. The write
  // after it checks that records without a sink are dropped.
  set_sink(nullptr);
  write(Level::Error, "t", "no sink");
  EXPECT_EQ(seen, (std::vector<std::string>{"warn t shown", "debug t now shown"}));
}

}  // namespace
}  // namespace velmora::log
