#include "src/storage/dashboard.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/base/status_macros.h"
#include "src/storage/dashboard_row.h"
#include "src/storage/job_summaries.h"
#include "src/storage/like_search.h"
#include "src/storage/messages.h"
#include "src/storage/path_texts.h"
#include "src/storage/pipeline_set.h"
#include "src/storage/summary_checks.h"
#include "src/storage/summary_hash.h"
#include "src/storage/summary_statements.h"
#include "src/storage/summary_view.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

constexpr char kPresetsQuery[] =
    "SELECT DISTINCT "
    "coalesce(nullif(json_extract(pipeline,'$.presetName'),''),json_extract(pipeline,'$.format'),'') "
    "FROM jobs ORDER BY 1";

// The page's filters after clamping.
struct Filters {
  std::string_view search;
  std::string pattern;
  int64_t days, first, page_size;
  std::string_view preset, status;
};

Filters clamp_filters(std::string_view search, int64_t days, std::string_view preset, std::string_view status,
                      int64_t offset, int64_t limit) {
  return {search,
          "%" + std::string(search) + "%",
          std::clamp<int64_t>(days, 0, 36500),
          std::max<int64_t>(offset, 0),
          std::clamp<int64_t>(limit, 1, 100),
          preset,
          status};
}

struct Totals {
  int64_t matching = 0, processed = 0, errors = 0, saved = 0;
  double duration = 0.0;
};

// The matching jobs in page order: the totals over all of them and the ids of the page.
// A job of the page; a sealed one carries its values from its block.
struct PageJob {
  int64_t id;
  std::optional<SummaryColumns> sealed;
};

struct Matches {
  const Filters& filters;
  Totals totals;
  std::vector<PageJob> page;

  bool page_full() const { return static_cast<int64_t>(page.size()) >= filters.page_size; }
  void add(int64_t id, int64_t done, int64_t errors, int64_t saved, double duration,
           const BlockJobs* sealed = nullptr) {
    if (totals.matching >= filters.first && !page_full()) {
      page.push_back({id, std::nullopt});
      if (sealed != nullptr) {
        const BlockJobs& j = *sealed;
        page.back().sealed = SummaryColumns{.id = id,
                                            .total = j.total,
                                            .done = j.done,
                                            .errors = j.errors,
                                            .input_size = j.input_size,
                                            .output_size = j.output_size,
                                            .saved = j.saved,
                                            .duration = j.duration};
      }
    }
    totals.processed += done;
    totals.errors += errors;
    totals.saved += saved;
    totals.duration += duration;
    ++totals.matching;
  }
};

std::expected<json::Array, std::string> preset_labels(const Connection& db, const char* sql) {
  VELMORA_TRY(auto statement, prepare_bound(db, sql));
  VELMORA_TRY(auto labels, read_rows(statement, read_preset_name));
  return json::Array(labels.begin(), labels.end());
}

json::Value dashboard_page(json::Array items, json::Array presets, const Totals& t) {
  json::Value success_rate;
  if (t.processed + t.errors > 0) {
    success_rate = static_cast<double>(t.processed) / static_cast<double>(t.processed + t.errors) * 100.0;
  }
  json::Object stats = json::Object::from_members({{"duration", t.duration},
                                                   {"errors", t.errors},
                                                   {"processed", t.processed},
                                                   {"saved", t.saved},
                                                   {"successRate", std::move(success_rate)}});
  return json::Value(json::Object::from_members({{"items", std::move(items)},
                                                 {"presets", std::move(presets)},
                                                 {"stats", std::move(stats)},
                                                 {"total", t.matching}}));
}

std::expected<json::Value, std::string> dashboard_by_scan(const Connection& db, const Filters& f) {
  VELMORA_TRY(auto statement,
              prepare_bound(db, std::string_view(kDashboardQuery.data(), kDashboardQuery.size() - 1),
                            f.search, std::string_view(f.pattern), f.days, f.preset, f.status));
  json::Array items;
  Totals t;
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) break;
    VELMORA_TRY(auto columns, read_summary_columns(statement));
    if (t.matching >= f.first && static_cast<int64_t>(items.size()) < f.page_size) {
      items.push_back(job_summary(columns));
    }
    t.processed += columns.done;
    t.errors += columns.errors;
    t.saved += columns.saved;
    t.duration += columns.duration;
    ++t.matching;
  }
  VELMORA_TRY(auto presets, preset_labels(db, kPresetsQuery));
  return dashboard_page(std::move(items), std::move(presets), t);
}

// ---- From the summary blocks -------------------------------------------------------------
//
// The jobs are walked newest first: those of blocks from the blocks, the live ones (past the
// last block, or of blocks whose rows changed) from the dashboard's own statement restricted
// to them. Totals with a text or age filter are summed here in page order; without one they
// come from the grouped sums. The page's rows take what the blocks or that statement computed,
// and the jobs' own columns and thumbnails from the rows.

// A live job that matches, as the dashboard's statement computed it.
struct LiveJob {
  int64_t id, done, errors, saved;
  double duration;
};

// A statement over jobs j with the live ids as its last condition.
std::expected<Statement, std::string> prepare_live(const Connection& db, const SummaryView& view,
                                                   const std::string& head, const std::string& tail,
                                                   int first_live_param) {
  std::vector<int64_t> params;
  std::string sql = head + live_condition(view, "j.id", first_live_param, params) + tail;
  VELMORA_TRY(auto statement, Statement::prepare(db, sql));
  VELMORA_RETURN_IF_ERROR(
      statement.check_parameter_count(first_live_param - 1 + static_cast<int>(params.size())));
  for (size_t n = 0; n < params.size(); ++n) {
    VELMORA_RETURN_IF_ERROR(statement.bind(first_live_param + static_cast<int>(n), params[n]));
  }
  return statement;
}

std::expected<std::vector<LiveJob>, std::string> live_jobs(const Connection& db, const SummaryView& view,
                                                           const Filters& f, double threshold) {
  std::string head = std::string(kSummaryColumns.data()) + kSummaryJoin + kSummaryTextFilter +
                     kSummaryAgeFilterAt + kSummaryPresetStatusFilter + "          AND ";
  VELMORA_TRY(auto statement, prepare_live(db, view, head, std::string("\n") + kSummaryGroupOrder, 7));
  VELMORA_RETURN_IF_ERROR(statement.bind(1, f.search));
  VELMORA_RETURN_IF_ERROR(statement.bind(2, std::string_view(f.pattern)));
  VELMORA_RETURN_IF_ERROR(statement.bind(3, f.days));
  VELMORA_RETURN_IF_ERROR(statement.bind(4, f.preset));
  VELMORA_RETURN_IF_ERROR(statement.bind(5, f.status));
  VELMORA_RETURN_IF_ERROR(statement.bind(6, threshold));
  return read_rows(statement, [](const Statement& row) -> std::expected<LiveJob, std::string> {
    VELMORA_TRY(auto c, read_summary_columns(row));
    return LiveJob{c.id, c.done, c.errors, c.saved, c.duration};
  });
}

// The preset labels of the live jobs.
std::expected<std::vector<std::string>, std::string> live_labels(const Connection& db,
                                                                 const SummaryView& view) {
  VELMORA_TRY(
      auto statement,
      prepare_live(db, view, std::string("SELECT DISTINCT ") + kPresetLabel + " FROM jobs j WHERE ", "", 1));
  return read_rows(statement, read_preset_name);
}

std::string id_list(const std::vector<PageJob>& page, bool sealed) {
  std::string list = "[";
  for (const auto& job : page) {
    if (job.sealed.has_value() == sealed) list += (list.size() > 1 ? "," : "") + std::to_string(job.id);
  }
  return list + "]";
}

// The dashboard rows of the page's jobs, in page order: those of live jobs by the dashboard's
// statement; those of sealed jobs with their values from the blocks and the job's own columns
// and thumbnail from the rows.
std::expected<json::Array, std::string> page_rows(const Connection& db, const std::vector<PageJob>& page) {
  static constexpr auto kLive =
      join_texts(kSummaryCounts, kSummaryThumbnail, kSummaryDuration, kSummaryJoin,
                 "          WHERE j.id IN (SELECT value FROM json_each(?1))\n", kSummaryGroupOrder);
  static constexpr char kSealed[] =
      "SELECT j.id,j.created_at,j.status,j.pipeline,j.title,j.notes,j.finished_at,(SELECT "
      "coalesce(min(CASE WHEN f.result IS NOT NULL AND json_extract(f.result,'$.output') IS NOT NULL THEN "
      "json_object('path',json_extract(f.result,'$.output'),'name',json_extract(f.original,'$.name'),'width',"
      "json_extract(f.original,'$.width'),'height',json_extract(f.original,'$.height')) ELSE f.original "
      "END),'null') FROM files f WHERE f.job_id=j.id) FROM jobs j WHERE j.id IN (SELECT value FROM "
      "json_each(?1)) ORDER BY j.id DESC";
  std::vector<std::optional<json::Value>> rows(page.size());
  auto place = [&](bool sealed, int64_t id, json::Value row) {
    for (size_t n = 0; n < page.size(); ++n) {
      if (page[n].id == id && page[n].sealed.has_value() == sealed) rows[n] = std::move(row);
    }
  };
  for (bool sealed : {false, true}) {
    std::string list = id_list(page, sealed);
    if (list == "[]") continue;
    VELMORA_TRY(auto statement, prepare_bound(db, sealed ? kSealed : kLive.data(), std::string_view(list)));
    for (;;) {
      VELMORA_TRY(auto more, statement.step());
      if (!more) break;
      if (!sealed) {
        VELMORA_TRY(auto columns, read_summary_columns(statement));
        place(false, columns.id, job_summary(columns));
        continue;
      }
      VELMORA_TRY(auto id, statement.column_int64(0));
      auto job =
          std::find_if(page.begin(), page.end(), [&](const PageJob& j) { return j.id == id && j.sealed; });
      if (job == page.end()) continue;
      SummaryColumns c = *job->sealed;
      VELMORA_TRY(c.created_at, statement.column_text(1));
      VELMORA_TRY(c.status, statement.column_text(2));
      VELMORA_TRY(c.pipeline, statement.column_text(3));
      VELMORA_TRY(c.title, statement.column_text(4));
      VELMORA_TRY(c.notes, statement.column_text(5));
      VELMORA_TRY(c.finished_at, statement.column_text(6));
      VELMORA_TRY(c.thumbnail, statement.column_text(7));
      place(true, id, job_summary(c));
    }
  }
  json::Array items;
  for (auto& row : rows) {
    if (row) items.push_back(std::move(*row));
  }
  return items;
}

bool passes(const Filters& f, std::string_view status, std::string_view label, bool has_errors) {
  return (f.preset.empty() || label == f.preset) &&
         (f.status.empty() || status == f.status || (f.status == "errors" && has_errors));
}

// The grouped sums of the jobs of blocks that are not live, by status, label and "has errors".
using GroupKey = std::tuple<std::string, std::string, bool>;
struct GroupSums {
  int64_t jobs = 0, done = 0, errors = 0, saved = 0;
  double duration = 0;
};

std::expected<std::map<GroupKey, GroupSums>, std::string> sealed_groups(const Connection& db,
                                                                        const SummaryView& view,
                                                                        BlockReader& reader,
                                                                        VerifiedChecks& verified) {
  VELMORA_TRY(
      auto statement,
      prepare_bound(db,
                    "SELECT status,label,has_errors,jobs,done,errors,saved,duration,duration_c,checksum "
                    "FROM summary_totals"));
  std::map<GroupKey, GroupSums> groups;
  for (;;) {
    VELMORA_TRY(auto more, statement.step());
    if (!more) break;
    TotalsRow row;
    VELMORA_TRY(row.status, statement.column_text(0));
    VELMORA_TRY(row.label, statement.column_text(1));
    VELMORA_TRY(auto has_errors, statement.column_int64(2));
    row.has_errors = has_errors != 0;
    VELMORA_TRY(row.jobs, statement.column_int64(3));
    VELMORA_TRY(row.done, statement.column_int64(4));
    VELMORA_TRY(row.errors, statement.column_int64(5));
    VELMORA_TRY(row.saved, statement.column_int64(6));
    VELMORA_TRY(row.duration, statement.column_number(7));
    VELMORA_TRY(row.duration_c, statement.column_number(8));
    VELMORA_TRY(auto checksum, statement.column_int64(9));
    if ((has_errors != 0 && has_errors != 1) || checksum != totals_check(row)) {
      return std::unexpected(std::string(kDamagedSummaryTable));
    }
    GroupSums& g = groups[{std::string(row.status), std::string(row.label), row.has_errors}];
    g.jobs = row.jobs;
    g.done = row.done;
    g.errors = row.errors;
    g.saved = row.saved;
    g.duration = row.duration + row.duration_c;
  }
  // The live blocks are still counted in the sums; their jobs are counted from their rows.
  VELMORA_TRY(auto live, live_blocks(db, view, &verified));
  for (const auto& block : live) {
    if (block.unreadable) continue;
    VELMORA_TRY(auto head, reader.head(block.last_id));
    for (const auto& h : head.groups) {
      GroupSums& g = groups[{h.status, h.label, h.has_errors}];
      g.jobs -= h.jobs;
      g.done -= h.done;
      g.errors -= h.errors;
      g.saved -= h.saved;
      g.duration -= h.duration;
    }
  }
  return groups;
}

// The texts of a job: matched here, or by SQL where that cannot tell.
class TextMatch {
 public:
  TextMatch(const Connection& db, const Filters& f, VerifiedChecks& verified)
      : db_(db), f_(f), verified_(verified), search_(f.search) {}

  // Every pipeline text, each checked: the ids of all, and whether each is LIKE the pattern.
  std::expected<void, std::string> load_pipelines() {
    VELMORA_TRY(auto statement,
                prepare_bound(db_, "SELECT id,checksum,text LIKE ?1,text FROM summary_pipelines",
                              std::string_view(f_.pattern)));
    std::vector<std::pair<int64_t, bool>> found;
    // The set of ids, as a sum of their hashes: a block whose pipelines were all known with the
    // same set still has them all.
    uint64_t ids = 0;
    for (;;) {
      VELMORA_TRY(auto more, statement.step());
      if (!more) break;
      VELMORA_TRY(auto id, statement.column_int64(0));
      VELMORA_TRY(auto checksum, statement.column_int64(1));
      VELMORA_TRY(auto like, statement.column_int64(2));
      const auto check = static_cast<uint64_t>(checksum);
      if (!verified_.holds(VerifiedChecks::Kind::kPipeline, id, check)) {
        // Hashed as stored: whether the text is valid UTF-8 is the check's to tell.
        if (statement.column_type(3) != SQLITE_TEXT)
          return std::unexpected(std::string(kDamagedSummaryTable));
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 3));
        auto size = static_cast<size_t>(sqlite3_column_bytes(statement.get(), 3));
        if (text == nullptr || checksum != pipeline_check(id, std::string_view(text, size)))
          return std::unexpected(std::string(kDamagedSummaryTable));
        verified_.add(VerifiedChecks::Kind::kPipeline, id, check);
      }
      found.emplace_back(id, like != 0);
      ids += summary_hash_step(0x696473, static_cast<uint64_t>(id));
      matching_ += like != 0 ? 1 : 0;
    }
    id_set_ = summary_hash_step(ids, found.size());
    pipelines_.emplace(found.size());
    for (const auto& [id, like] : found) pipelines_->add(id, like);
    return {};
  }

  // What a search reads of a block, from its grams and pipelines alone.
  struct Plan {
    bool unknown = false;                // a pipeline it refers to has no text
    bool decide = false;                 // its texts are matched here; else SQL tells for each job
    bool titles = false, paths = false;  // the titles and notes, the paths may hold a match
    bool every = false;                  // the pipeline of every job matches
    bool some = false;                   // that of some jobs does
    bool loose = false;                  // SQL tells for some job
    bool skip() const { return decide && !loose && !titles && !paths && !every && !some; }
  };
  Plan plan(const BlockRef& block, const BlockGrams& grams) {
    Plan p;
    size_t matching = 0;
    // Each pipeline is looked up unless none matches and the block's were all known before.
    const uint64_t known = summary_hash_step(block.checksum, id_set_);
    if (matching_ != 0 || !verified_.holds(VerifiedChecks::Kind::kBlockPipelines, block.last_id, known)) {
      for (int64_t id : grams.pipelines) {
        PipelineSet::Found found = pipelines_->find(id);
        p.unknown = p.unknown || found == PipelineSet::Found::kUnknown;
        matching += found == PipelineSet::Found::kMatching ? 1 : 0;
      }
      if (!p.unknown) verified_.add(VerifiedChecks::Kind::kBlockPipelines, block.last_id, known);
    }
    p.every = matching > 0 && matching == grams.pipelines.size();
    p.some = matching > 0 && !p.every;
    p.loose = grams.loose;
    p.decide = search_.decidable() && grams.path_bits.size() == kGramBytes;
    p.titles = p.decide && search_.may_match(grams.title_bits);
    p.paths = p.decide && search_.may_match(grams.path_bits);
    return p;
  }

  // Whether each job of the block matches, in its order, when its pipelines tell for all of
  // them or for none; nothing when they do not, or when SQL must tell for some job.
  std::expected<std::optional<std::vector<char>>, std::string> block_matches(const Plan& p,
                                                                             const BlockRef& block,
                                                                             const BlockReader::Blobs& b) {
    if (!p.decide || p.loose || p.some || block.job_count < 0) return std::nullopt;
    auto count = static_cast<size_t>(block.job_count);
    std::vector<char> found(count, p.every ? 1 : 0);
    if (p.every) return found;
    std::optional<PathWalk> paths;
    if (p.paths) paths.emplace(b.paths.value_or(std::string_view()), search_);
    size_t title_at = 0;
    for (size_t n = 0; n < count; ++n) {
      std::string_view titles;
      if (p.titles) {
        auto next = next_titles(b.titles.value_or(std::string_view()), title_at);
        if (!next) return std::unexpected(std::string(kDamagedSummaryBlock));
        titles = *next;
      }
      if (paths) {
        VELMORA_TRY(auto more, paths->next_job());
        if (!more) return std::unexpected(std::string(kDamagedSummaryBlock));
      }
      VELMORA_TRY(auto matched, text_match(p, titles, paths ? &*paths : nullptr));
      if (!matched) return std::nullopt;
      found[n] = *matched ? 1 : 0;
    }
    return found;
  }

  // `paths`, when the plan reads them, has moved to the job.
  std::expected<bool, std::string> matches(const BlockJobs& job, const Plan& p, PathWalk* paths) {
    if (pipeline_matches(job.pipeline)) return true;
    if (!job.loose && p.decide) {
      VELMORA_TRY(auto found, text_match(p, job.titles, paths));
      if (found) return *found;
    }
    return ask_sql(job.id);
  }

  const LikeSearch& search() const { return search_; }

 private:
  std::expected<std::optional<bool>, std::string> text_match(const Plan& p, std::string_view titles,
                                                             PathWalk* paths) {
    bool unsure = false;
    if (p.titles) {
      std::optional<bool> found = search_.match(titles);
      if (found == true) return true;
      unsure = !found;
    }
    if (p.paths && paths != nullptr) {
      VELMORA_TRY(auto found, paths->match());
      if (found == true) return true;
      unsure = unsure || !found;
    }
    if (unsure) return std::nullopt;
    return false;
  }

  bool pipeline_matches(int64_t id) const { return pipelines_->find(id) == PipelineSet::Found::kMatching; }

  std::expected<bool, std::string> ask_sql(int64_t id) {
    if (!sql_) {
      VELMORA_TRY(
          auto statement,
          Statement::prepare(db_,
                             "SELECT j.title LIKE ?2 OR j.notes LIKE ?2 OR EXISTS(SELECT 1 FROM files sf "
                             "WHERE sf.job_id=j.id AND sf.path LIKE ?2) FROM jobs j WHERE j.id=?1"));
      sql_.emplace(std::move(statement));
    }
    sql_->reset();
    VELMORA_RETURN_IF_ERROR(sql_->bind(1, id));
    VELMORA_RETURN_IF_ERROR(sql_->bind(2, std::string_view(f_.pattern)));
    VELMORA_TRY(auto found, sql_->step());
    return found && sql_->column_type(0) == SQLITE_INTEGER && sqlite3_column_int64(sql_->get(), 0) != 0;
  }

  const Connection& db_;
  const Filters& f_;
  VerifiedChecks& verified_;
  LikeSearch search_;
  std::optional<PipelineSet> pipelines_;
  size_t matching_ = 0;  // pipeline texts that match
  uint64_t id_set_ = 0;  // the ids of all, summed
  std::optional<Statement> sql_;
};

// julianday('now') minus the days, once for the whole call.
std::expected<double, std::string> age_limit(const Connection& db, int64_t days) {
  VELMORA_TRY(auto statement, prepare_bound(db, "SELECT julianday('now')-?1", days));
  VELMORA_RETURN_IF_ERROR(statement.step());
  return statement.column_number(0);
}

// Walks the matching jobs newest first into `matches`. With `counted_by_groups` only the page
// is wanted (the totals come from the grouped sums), so blocks are skipped by their counts.
// A block whose values could not be read that the view did not count: the statement over every
// row answers (it fails there).
constexpr std::string_view kUncountedUnreadable = "unreadable block not counted";

std::expected<void, std::string> walk(const Connection& db, const SummaryView& view, const Filters& f,
                                      double threshold, const std::vector<LiveJob>& live, BlockReader& reader,
                                      Matches& matches, bool counted_by_groups, int64_t& at_block,
                                      VerifiedChecks& verified) {
  std::optional<TextMatch> text;
  if (!f.search.empty()) {
    text.emplace(db, f, verified);
    VELMORA_RETURN_IF_ERROR(text->load_pipelines());
  }
  bool filtered = !f.preset.empty() || !f.status.empty();
  size_t next_live = 0;
  auto live_above = [&](int64_t id) {
    for (; next_live < live.size() && live[next_live].id > id; ++next_live) {
      const LiveJob& j = live[next_live];
      matches.add(j.id, j.done, j.errors, j.saved, j.duration);
    }
  };
  VELMORA_TRY(auto blocks, BlockWalk::start(db, &verified, text.has_value()));
  BlockGrams grams;
  std::optional<int64_t> previous;  // the block before, newer
  for (;;) {
    if (counted_by_groups && matches.page_full()) return {};
    VELMORA_TRY(auto more_blocks, blocks.next());
    if (!more_blocks) break;
    const BlockRef& block = blocks.block;
    at_block = block.last_id;
    const std::optional<int64_t> after = std::exchange(previous, block.last_id);
    live_above(block.last_id);
    if (view.live(block)) continue;
    if (block.unreadable) return std::unexpected(std::string(kUncountedUnreadable));
    if (f.days != 0 && !(block.max_jd >= threshold)) continue;
    TextMatch::Plan plan;
    if (text) {
      VELMORA_RETURN_IF_ERROR(decode_grams(blocks.grams, grams));
      plan = text->plan(block, grams);
      // A pipeline text it refers to is gone: its jobs are read from the rows until it is sealed again.
      if (plan.unknown) return std::unexpected(damaged_block_error(block.last_id));
      if (plan.skip()) continue;
    }
    if (filtered) {
      VELMORA_TRY(auto head, reader.head(block.last_id));
      int64_t count = 0;
      for (const auto& g : head.groups) count += passes(f, g.status, g.label, g.has_errors) ? g.jobs : 0;
      if (count == 0) continue;
      if (counted_by_groups && matches.totals.matching + count <= f.first) {
        matches.totals.matching += count;
        continue;
      }
    } else if (counted_by_groups && matches.totals.matching + block.job_count <= f.first) {
      matches.totals.matching += block.job_count;
      continue;
    }
    // With a search the head is taken apart only for the jobs of the block one by one.
    VELMORA_TRY(auto blobs, reader.blobs(block.last_id, plan.titles, plan.paths, !text, after));
    std::optional<std::vector<char>> found;
    if (text) {
      VELMORA_TRY(found, text->block_matches(plan, block, blobs));
    }
    if (found) {
      auto count = static_cast<int64_t>(std::count(found->begin(), found->end(), 1));
      if (count == 0) continue;
      // Every job matches and none is on the page: the sums of the block, the durations one
      // by one in page order.
      bool on_page = matches.totals.matching + count > f.first && !matches.page_full();
      if (count == block.job_count && f.days == 0 && !filtered && !on_page) {
        auto sums = sum_head(blobs.head_blob);
        auto durations = block_durations(block.job_count, blobs.jobs);
        if (sums && durations && sums->jobs == count) {
          matches.totals.processed += sums->done;
          matches.totals.errors += sums->errors;
          matches.totals.saved += sums->saved;
          for (size_t n = 0; n < found->size(); ++n) matches.totals.duration += duration_at(*durations, n);
          matches.totals.matching += count;
          continue;
        }
      }
    }
    if (text) {
      VELMORA_TRY(blobs.head, decode_head(blobs.head_blob));
    }
    std::optional<PathWalk> paths;
    if (!found && blobs.paths) paths.emplace(*blobs.paths, text->search());
    BlockJobs job(blobs.head, blobs.jobs, blobs.titles);
    for (size_t n = 0;; ++n) {
      VELMORA_TRY(auto more, job.next());
      if (!more) break;
      if (paths) {
        VELMORA_TRY(auto more_paths, paths->next_job());
        if (!more_paths) return std::unexpected(std::string(kDamagedSummaryBlock));
      }
      if (f.days != 0 && !(job.jd >= threshold)) continue;
      if (!passes(f, job.status, job.label, job.errors > 0)) continue;
      if (found) {
        if (n >= found->size()) return std::unexpected(std::string(kDamagedSummaryBlock));
        if ((*found)[n] == 0) continue;
      } else if (text) {
        VELMORA_TRY(auto matched, text->matches(job, plan, paths ? &*paths : nullptr));
        if (!matched) continue;
      }
      matches.add(job.id, job.done, job.errors, job.saved, job.duration, &job);
      if (counted_by_groups && matches.page_full()) return {};
    }
  }
  live_above(std::numeric_limits<int64_t>::min());
  return {};
}

// Nothing when a live job's values fail the dashboard's statement: it fails the same way over
// every row.
std::expected<std::optional<json::Value>, std::string> dashboard_from_summaries(const Connection& db,
                                                                                const SummaryView& view,
                                                                                const Filters& f,
                                                                                VerifiedChecks& verified) {
  double threshold = 0;
  if (f.days != 0) {
    VELMORA_TRY(threshold, age_limit(db, f.days));
  }
  auto live_or_error = live_jobs(db, view, f, threshold);
  if (!live_or_error) return std::nullopt;
  auto live = std::move(*live_or_error);
  BlockReader reader(db, &verified);
  VELMORA_TRY(auto groups, sealed_groups(db, view, reader, verified));
  Matches matches{f};
  // A value of a block found damaged on the way names the block.
  auto walk_blocks = [&](bool counted_by_groups) -> std::expected<void, std::string> {
    int64_t at_block = 0;
    auto walked = walk(db, view, f, threshold, live, reader, matches, counted_by_groups, at_block, verified);
    if (!walked && walked.error() == kDamagedSummaryBlock)
      return std::unexpected(damaged_block_error(at_block));
    return walked;
  };
  if (f.search.empty() && f.days == 0) {
    Totals t;
    for (const auto& [key, g] : groups) {
      if (!passes(f, std::get<0>(key), std::get<1>(key), std::get<2>(key))) continue;
      t.matching += g.jobs;
      t.processed += g.done;
      t.errors += g.errors;
      t.saved += g.saved;
      t.duration += g.duration;
    }
    for (const auto& j : live) {
      ++t.matching;
      t.processed += j.done;
      t.errors += j.errors;
      t.saved += j.saved;
      t.duration += j.duration;
    }
    // Only the page is walked for, and only when it holds a job.
    if (f.first < t.matching) VELMORA_RETURN_IF_ERROR(walk_blocks(true));
    matches.totals = t;
  } else {
    VELMORA_RETURN_IF_ERROR(walk_blocks(false));
  }
  std::set<std::string> labels;
  for (const auto& [key, g] : groups) {
    if (g.jobs > 0) labels.insert(std::get<1>(key));
  }
  auto more_labels = live_labels(db, view);
  if (!more_labels) return std::nullopt;
  labels.insert(more_labels->begin(), more_labels->end());
  VELMORA_TRY(auto items, page_rows(db, matches.page));
  return dashboard_page(std::move(items), json::Array(labels.begin(), labels.end()), matches.totals);
}

std::expected<std::optional<json::Value>, std::string> from_summaries(Connection& db, SummaryNotice& notice,
                                                                      VerifiedChecks& verified,
                                                                      const Filters& f) {
  (void)fit_cache_to_summaries(db);
  // A block found damaged is read from the rows, and the page asked for again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // One read transaction: the blocks and the rows are of one moment.
    auto page = in_transaction(db, [&]() -> std::expected<std::optional<json::Value>, std::string> {
      VELMORA_RETURN_IF_ERROR(verified.begin_read(db));
      VELMORA_TRY(auto view, read_summary_view(db, notice.damaged_blocks()));
      if (view && view->unsealed) notice.note_work();
      // A value a block could not read makes the dashboard fail where its statement fails.
      if (!view || view->fresh_unreadable) return std::nullopt;
      return dashboard_from_summaries(db, *view, f, verified);
    });
    if (page) return page;
    if (auto damaged = damaged_block_of(page.error())) {
      notice.note_damaged_block(*damaged);
      continue;
    }
    if (page.error() == kDamagedSummaryTable) notice.note_damaged_tables();
    if (page.error() == kUncountedUnreadable) return std::nullopt;
    return page;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::string, std::string> read_preset_name(const Statement& row) {
  VELMORA_TRY(auto text, row.column_text(0));
  return std::string(text);
}

std::expected<json::Value, std::string> query_history_dashboard(Storage& storage, std::string_view search,
                                                                int64_t days, std::string_view preset,
                                                                std::string_view status, int64_t offset,
                                                                int64_t limit) {
  if (search.size() > kMaxDashboardSearch) return std::unexpected(std::string(kSearchTooLong));
  return with_connection(storage, [&](Connection& db) -> std::expected<json::Value, std::string> {
    Filters filters = clamp_filters(search, days, preset, status, offset, limit);
    // Summaries that cannot answer, or fail, leave it to the statement over every row.
    auto summed = from_summaries(db, storage.summary_notice, storage.verified_checks, filters);
    if (summed && *summed) return std::move(**summed);
    return dashboard_by_scan(db, filters);
  });
}

std::expected<std::optional<json::Value>, std::string> query_history_dashboard_from_summaries(
    Storage& storage, std::string_view search, int64_t days, std::string_view preset, std::string_view status,
    int64_t offset, int64_t limit) {
  if (search.size() > kMaxDashboardSearch) return std::unexpected(std::string(kSearchTooLong));
  return with_connection(storage, [&](Connection& db) {
    return from_summaries(db, storage.summary_notice, storage.verified_checks,
                          clamp_filters(search, days, preset, status, offset, limit));
  });
}

std::expected<json::Value, std::string> query_history_dashboard_by_scan(Storage& storage,
                                                                        std::string_view search, int64_t days,
                                                                        std::string_view preset,
                                                                        std::string_view status,
                                                                        int64_t offset, int64_t limit) {
  if (search.size() > kMaxDashboardSearch) return std::unexpected(std::string(kSearchTooLong));
  return with_connection(storage, [&](Connection& db) {
    return dashboard_by_scan(db, clamp_filters(search, days, preset, status, offset, limit));
  });
}

}  // namespace velmora::storage
