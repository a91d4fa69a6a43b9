#pragma once
// Candidate evaluation: every submitted image is filtered with each strategy of the evaluator's set
// and compressed under the best size so far; one best Candidate is kept by fixed tie-breaks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/png_optimiser/internal/deadline.h"
#include "core/png_optimiser/internal/png/image.h"
#include "core/png_optimiser/internal/trial_pool.h"
#include "core/png_optimiser/options.h"

namespace velmora::png {

// One evaluated encoding.
struct Candidate {
  SharedImage image;
  std::vector<uint8_t> data;  // the IDAT stream when final, else the filtered lines
  uint64_t estimated_size = 0;
  uint64_t sequence = 0;
  bool data_is_final = false;
  FilterStrategy filter = FilterStrategy::None;
};

// True when `a` beats `b`: smaller estimate, then fewer sample bytes, then the smaller filter
// number, then the later submission.
bool candidate_beats(const Candidate& a, const Candidate& b);

struct CandidateEvaluator {
  FilterSet filters;
  SharedDeadline deadline;
  uint8_t level = 0;
  bool alpha_cleanup = false;
  bool keep_compressed = false;
  std::atomic<uint64_t> best_size{UINT64_MAX};  // no bound while it holds UINT64_MAX
  std::atomic<uint64_t> next_sequence{0};
  std::mutex best_mutex;
  std::optional<Candidate> best;

  // With a pool, trials run on its threads and submissions return at once; take_best_candidate
  // waits for them.
  TrialPool* pool = nullptr;
  std::unique_ptr<TrialPool::Group> pending;
};

std::unique_ptr<CandidateEvaluator> new_evaluator(SharedDeadline deadline, FilterSet filters, uint8_t level,
                                                  bool alpha_cleanup, bool keep_compressed,
                                                  TrialPool* pool = nullptr);

// Runs the trials of `image`; `description` appears only in trace records.
void pick_best_encoding(CandidateEvaluator& evaluator, const SharedImage& image,
                        std::string_view description);

// pick_best_encoding with the display text of the image's colour mode.
void evaluate_image(CandidateEvaluator& evaluator, const SharedImage& image);

// Lowers the compression bound of later trials to `size` when that is smaller.
void lower_best_size(CandidateEvaluator& evaluator, uint64_t size);

// Waits for the trials and hands over the best candidate, if any trial succeeded.
std::optional<Candidate> take_best_candidate(std::unique_ptr<CandidateEvaluator> evaluator);

}  // namespace velmora::png
