/*
 * Submitting an image runs one trial per filter, either inline or on the pool. A trial filters the
 * image, compresses it under the lowest size known so far, and offers the result as a candidate.
 * The atomic bound lets hopeless trials stop early, while the mutex guards the single best
 * candidate. Ties are settled by candidate_beats and not by finishing order, so threads do not
 * affect the choice. take_best_candidate must come last, because it waits for the trials and
 * consumes the evaluator.
 */
#include "core/png_optimiser/internal/evaluate.h"

#include "core/png_optimiser/internal/deflate/deflater.h"
#include "core/png_optimiser/internal/filters.h"
#include "core/png_optimiser/internal/log_records.h"

namespace velmora::png {
namespace {

// Must equal the initial value of best_size, which run_trial reads as "no limit".
constexpr uint64_t kNoBound = UINT64_MAX;

void atomic_min(std::atomic<uint64_t>& value, uint64_t candidate) {
  uint64_t current = value.load();
  // A failed exchange reloads `current`, so the loop also ends when another thread has already
  // stored a value as small.
  while (candidate < current && !value.compare_exchange_weak(current, candidate)) {
  }
}

std::string eval_record(const UnfilteredImage& image, std::string_view description, FilterStrategy filter,
                        std::string_view gap, uint64_t size) {
  return "Eval: " + std::to_string(depth_bits(image.header.depth)) + "-bit " + pad_right(description, 23) +
         " " + pad_right(filter_name(filter), 8) + std::string(gap) + std::to_string(size) + " bytes";
}

void run_trial(CandidateEvaluator& ev, const SharedImage& image, const std::string& description,
               FilterStrategy filter, uint64_t sequence) {
  if (deadline_passed(*ev.deadline)) return;
  std::vector<uint8_t> filtered = apply_row_filters(*image, filter, ev.alpha_cleanup);
  // Read after filtering, so that the bound is as fresh as possible when compression starts.
  const uint64_t bound = ev.best_size.load();
  const std::optional<uint64_t> limit = bound == kNoBound ? std::nullopt : std::optional<uint64_t>(bound);
  auto compressed = compress_idat(filtered, ev.level, limit);
  if (!compressed) {
    if (compressed.error().kind == OptimizeError::Kind::DeflatedDataTooLong) {
      log_lazy(log::Level::Trace, kLogEvaluate,
               [&] { return eval_record(*image, description, filter, "  >", bound); });
    }
    return;
  }
  if (compressed->size() > bound) {
    log_lazy(log::Level::Trace, kLogEvaluate,
             [&] { return eval_record(*image, description, filter, "  >", bound); });
    return;
  }
  Candidate candidate;
  candidate.image = image;
  // Palette and transparency chunks differ between colour modes, so they count in the comparison.
  // The length must be taken before the stream is moved into `data` below.
  candidate.estimated_size = compressed->size() + chunk_overhead(image->header.color_mode);
  candidate.sequence = sequence;
  candidate.data_is_final = ev.keep_compressed;
  candidate.filter = filter;
  candidate.data = ev.keep_compressed ? std::move(*compressed) : std::move(filtered);
  atomic_min(ev.best_size, candidate.estimated_size);
  log_lazy(log::Level::Trace, kLogEvaluate,
           [&] { return eval_record(*image, description, filter, "   ", candidate.estimated_size); });
  std::lock_guard lock(ev.best_mutex);
  if (!ev.best || candidate_beats(candidate, *ev.best)) ev.best = std::move(candidate);
}

}  // namespace

bool candidate_beats(const Candidate& a, const Candidate& b) {
  if (a.estimated_size != b.estimated_size) return a.estimated_size < b.estimated_size;
  if (a.image->samples.size() != b.image->samples.size())
    return a.image->samples.size() < b.image->samples.size();
  if (a.filter != b.filter) return static_cast<uint8_t>(a.filter) < static_cast<uint8_t>(b.filter);
  // Filters of one image share a sequence number, so this line decides between submissions.
  return a.sequence >= b.sequence;
}

std::unique_ptr<CandidateEvaluator> new_evaluator(SharedDeadline deadline, FilterSet filters, uint8_t level,
                                                  bool alpha_cleanup, bool keep_compressed, TrialPool* pool) {
  auto ev = std::make_unique<CandidateEvaluator>();
  ev->filters = std::move(filters);
  ev->deadline = std::move(deadline);
  ev->level = level;
  ev->alpha_cleanup = alpha_cleanup;
  ev->keep_compressed = keep_compressed;
  ev->pool = pool;
  // The group exists only with a pool; its absence makes pick_best_encoding run trials inline.
  if (pool) ev->pending = std::make_unique<TrialPool::Group>(*pool);
  return ev;
}

void pick_best_encoding(CandidateEvaluator& ev, const SharedImage& image, std::string_view description) {
  const uint64_t sequence = ev.next_sequence.fetch_add(1);
  // Pooled trials can outlive the caller's view, so they capture this copy. They hold the
  // evaluator by reference, so it must outlive them.
  const std::string text(description);
  for (FilterStrategy filter : ev.filters) {
    if (ev.pending) {
      ev.pending->run([&ev, image, text, filter, sequence] { run_trial(ev, image, text, filter, sequence); });
    } else {
      run_trial(ev, image, text, filter, sequence);
    }
  }
}

void evaluate_image(CandidateEvaluator& ev, const SharedImage& image) {
  pick_best_encoding(ev, image, color_mode_text(image->header.color_mode));
}

void lower_best_size(CandidateEvaluator& ev, uint64_t size) {
  atomic_min(ev.best_size, size);
}

std::optional<Candidate> take_best_candidate(std::unique_ptr<CandidateEvaluator> ev) {
  // Once the wait is over no trial touches `best`, so it is read without the lock.
  if (ev->pending) ev->pending->wait();
  return std::move(ev->best);
}

}  // namespace velmora::png
