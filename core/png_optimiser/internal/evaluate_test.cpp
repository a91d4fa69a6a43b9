/*
 * Drives the evaluator through its whole cycle: create, submit images, take the best candidate.
 * Small synthetic images are chosen so that the winner, or a tie, is known beforehand. The
 * tie-break order is tested both through real trials and on hand-built candidates. The last test
 * compares pooled with inline runs, which must agree on data, filter and sequence.
 */
#include "core/png_optimiser/internal/evaluate.h"

#include <gtest/gtest.h>

#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/internal/filters.h"

namespace velmora::png {
namespace {

using F = FilterStrategy;
using Bytes = std::vector<uint8_t>;

SharedImage grey(uint32_t w, uint32_t h, Bytes samples) {
  return make_image({w, h, ColorMode::grayscale(), SampleDepth::Eight, false}, std::move(samples));
}

// The seed is passed by value and stepped once per sample, so equal arguments give equal images.
SharedImage noise(uint32_t w, uint32_t h, uint32_t seed) {
  Bytes s(w * h);
  for (auto& b : s) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 16);
  return grey(w, h, s);
}

SharedDeadline no_deadline() {
  return make_deadline(std::nullopt);
}

TEST(CandidateEvaluator, NoFiltersOrPassedDeadlineGiveNoCandidate) {
  auto empty = new_evaluator(no_deadline(), {}, 7, false, true);
  evaluate_image(*empty, noise(8, 8, 1));
  EXPECT_FALSE(take_best_candidate(std::move(empty)).has_value());
  // With a zero timeout any elapsed nanosecond is too much, so each trial returns before
  // filtering.
  auto late = new_evaluator(make_deadline(Timeout{0, 0}), {F::None, F::Sub}, 7, false, true);
  evaluate_image(*late, noise(8, 8, 1));
  EXPECT_FALSE(take_best_candidate(std::move(late)).has_value());
}

TEST(CandidateEvaluator, KeepsTheSmallestAndItsCompressedData) {
  auto ev = new_evaluator(no_deadline(), {F::None, F::Sub}, 9, false, true);
  // A ramp: Sub makes it a run of ones.
  Bytes ramp(64 * 4);
  // Each row climbs 0, 3, 6 up to 189, so Sub leaves 0 followed by sixty-three 3s, while None
  // keeps 64 different values.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i % 64 * 3);
  const SharedImage image = grey(64, 4, ramp);
  evaluate_image(*ev, image);
  auto best = take_best_candidate(std::move(ev));
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->filter, F::Sub);
  EXPECT_TRUE(best->data_is_final);
  EXPECT_EQ(best->data, *compress_idat(apply_row_filters(*image, F::Sub, false), 9, std::nullopt));
  // Plain greyscale needs no extra chunks, so the estimate is just the stream length.
  EXPECT_EQ(best->estimated_size, best->data.size());
}

TEST(CandidateEvaluator, WithoutKeepCompressedTheCandidateHoldsFilteredLines) {
  auto ev = new_evaluator(no_deadline(), {F::None}, 7, false, false);
  const SharedImage image = noise(5, 5, 3);
  evaluate_image(*ev, image);
  auto best = take_best_candidate(std::move(ev));
  ASSERT_TRUE(best.has_value());
  EXPECT_FALSE(best->data_is_final);
  EXPECT_EQ(best->data, apply_row_filters(*image, F::None, false));
  // The estimate still comes from the compressed stream, although the candidate carries the
  // uncompressed lines.
  EXPECT_EQ(best->estimated_size, compress_idat(best->data, 7, std::nullopt)->size());
}

TEST(CandidateEvaluator, EqualSizesGoToTheSmallerFilterNumberWhateverTheSetOrder) {
  // An all-zero image filters to the same bytes with every fixed filter.
  for (FilterSet set : {FilterSet{F::Paeth, F::Up, F::Sub}, FilterSet{F::Sub, F::Paeth, F::Up}}) {
    // The trials differ only in the filter byte that leads each line. Sub is 1, Up 2 and Paeth 4,
    // so Sub must win from either position in the set.
    auto ev = new_evaluator(no_deadline(), set, 7, false, true);
    evaluate_image(*ev, grey(16, 4, Bytes(64, 0)));
    EXPECT_EQ(take_best_candidate(std::move(ev))->filter, F::Sub);
  }
}

TEST(CandidateEvaluator, EqualSizesPreferFewerSamplesThenTheLaterSubmission) {
  // Two equal images give equal estimates, samples and filter: the later submission wins.
  const SharedImage first = grey(4, 4, Bytes(16, 0));
  const SharedImage second = grey(4, 4, Bytes(16, 0));
  auto ev = new_evaluator(no_deadline(), {F::None}, 7, false, true);
  evaluate_image(*ev, first);
  evaluate_image(*ev, second);
  auto best = take_best_candidate(std::move(ev));
  EXPECT_EQ(best->image, second);
  // Sequence numbers start at 0, so the second image has 1.
  EXPECT_EQ(best->sequence, 1u);

  Candidate big{grey(4, 4, Bytes(16, 0)), {}, 100, 5, true, F::None};
  // At one bit per pixel a row of 4 takes one byte, so this image has 4 sample bytes against 16.
  // It must win although its filter number is higher and its sequence lower, which shows that
  // samples are compared first.
  Candidate small{make_image({4, 4, ColorMode::grayscale(), SampleDepth::One, false}, Bytes(4, 0)),
                  {},
                  100,
                  1,
                  true,
                  F::Paeth};
  EXPECT_TRUE(candidate_beats(small, big));
  EXPECT_FALSE(candidate_beats(big, small));
  Candidate smaller_estimate = big;
  // An estimate of 99 against 100 outweighs the larger sample count.
  smaller_estimate.estimated_size = 99;
  EXPECT_TRUE(candidate_beats(smaller_estimate, small));
}

TEST(CandidateEvaluator, AStreamExactlyAtTheBoundIsAccepted) {
  const SharedImage image = noise(20, 20, 9);
  const uint64_t size = compress_idat(apply_row_filters(*image, F::None, false), 7, std::nullopt)->size();
  // A stream as long as the bound must get through, or equal-sized candidates would never reach
  // the tie-breaks. One byte less rejects the only trial and leaves no candidate.
  for (uint64_t bound : {size, size - 1}) {
    auto ev = new_evaluator(no_deadline(), {F::None}, 7, false, true);
    lower_best_size(*ev, bound);
    evaluate_image(*ev, image);
    EXPECT_EQ(take_best_candidate(std::move(ev)).has_value(), bound == size);
  }
}

TEST(CandidateEvaluator, PaletteEstimatesIncludeTheirChunks) {
  // Entry 1 is the last one that is not opaque, so tRNS needs two alpha bytes and leaves out entry
  // 2.
  std::vector<Rgba> palette = {{0, 0, 0, 255}, {1, 1, 1, 0}, {2, 2, 2, 255}};
  const SharedImage image =
      make_image({4, 4, ColorMode::indexed(palette), SampleDepth::Eight, false}, Bytes(16, 1));
  auto ev = new_evaluator(no_deadline(), {F::None}, 7, false, true);
  evaluate_image(*ev, image);
  auto best = take_best_candidate(std::move(ev));
  // PLTE 9 + 12, tRNS up to entry 1: 2 + 12.
  EXPECT_EQ(chunk_overhead(image->header.color_mode), 35u);
  EXPECT_EQ(best->estimated_size, best->data.size() + 35);
  // With all entries opaque tRNS disappears, leaving 9 + 12 = 21 bytes.
  palette[1].a = 255;
  EXPECT_EQ(chunk_overhead(ColorMode::indexed(palette)), 21u);
  EXPECT_EQ(chunk_overhead(ColorMode::grayscale(3)), 14u);
  EXPECT_EQ(chunk_overhead(ColorMode::rgb(std::array<uint16_t, 3>{})), 18u);
  EXPECT_EQ(chunk_overhead(ColorMode::rgba()), 0u);
}

TEST(CandidateEvaluator, ParallelTrialsChooseWhatSequentialTrialsChoose) {
  TrialPool pool(4);
  const FilterSet all{F::None,   F::Sub,     F::Up,      F::Average, F::Paeth,
                      F::MinSum, F::Entropy, F::Bigrams, F::BigEnt};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    // The flat image sits between two noisy ones, so the likely winner is neither first nor last
    // to be submitted.
    std::vector<SharedImage> images = {noise(40, 30, seed), grey(40, 30, Bytes(1200, 7)),
                                       noise(40, 30, seed + 10)};
    std::optional<Candidate> results[2];
    for (int parallel = 0; parallel < 2; ++parallel) {
      auto ev = new_evaluator(no_deadline(), all, 6, false, true, parallel ? &pool : nullptr);
      for (const auto& image : images) evaluate_image(*ev, image);
      results[parallel] = take_best_candidate(std::move(ev));
    }
    ASSERT_TRUE(results[0] && results[1]);
    EXPECT_EQ(results[0]->data, results[1]->data);
    EXPECT_EQ(results[0]->filter, results[1]->filter);
    // The sequence is the submission number and not the finishing order, so it can be compared
    // between the two runs.
    EXPECT_EQ(results[0]->sequence, results[1]->sequence);
  }
}

}  // namespace
}  // namespace velmora::png
