#include "src/storage/job_summaries.h"

#include "core/base/status_macros.h"
#include "src/storage/transaction.h"

namespace velmora::storage {
namespace {

// job_stats: one row per jobs row, with the job's searchable texts (the pipeline as an id into
// pipeline_texts, where each distinct text is stored once) so that a search reads no jobs row.
// The file columns are sums over the job's files; bad_job and bad_files mark texts the
// dashboard's JSON functions would fail on, so that it can fall back to reading the rows
// themselves and fail exactly where it always did.
// path_texts: each job's file paths, ASCII-lowercased, each behind a \x01, in chunks of about
// a kilobyte, for the dashboard's search; loose_paths in job_stats is nonzero while they do not
// hold exactly the job's paths (a path holding \x01 or a NUL, or a file removed or moved), and
// the search then reads the files themselves. They are keyed by the job's jd first, so that the
// texts of a period are read in one pass; a job is found by its jd and id.
// history_totals: the job_stats rows summed by (status, preset label, has a failed file).
constexpr char kTables[] =
    "CREATE TABLE pipeline_texts(id INTEGER PRIMARY KEY,text TEXT NOT NULL UNIQUE);"
    "CREATE TABLE job_stats(job_id INTEGER PRIMARY KEY,status TEXT,preset,jd REAL,"
    "duration REAL NOT NULL,bad_job INTEGER NOT NULL,title TEXT,notes TEXT,pipeline_id INTEGER,"
    "total INTEGER NOT NULL DEFAULT 0,"
    "done INTEGER NOT NULL DEFAULT 0,errors INTEGER NOT NULL DEFAULT 0,"
    "input_size INTEGER NOT NULL DEFAULT 0,output_size INTEGER NOT NULL DEFAULT 0,"
    "saved INTEGER NOT NULL DEFAULT 0,bad_files INTEGER NOT NULL DEFAULT 0,"
    "loose_paths INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE path_texts(jd REAL NOT NULL,job_id INTEGER NOT NULL,chunk INTEGER NOT NULL,"
    "paths TEXT NOT NULL,PRIMARY KEY(jd,job_id,chunk)) WITHOUT ROWID;"
    "CREATE TABLE history_totals(status TEXT NOT NULL,preset NOT NULL,has_errors INTEGER NOT NULL,"
    "jobs INTEGER NOT NULL,done INTEGER NOT NULL,errors INTEGER NOT NULL,saved INTEGER NOT NULL,"
    "duration REAL NOT NULL,duration_c REAL NOT NULL,bad INTEGER NOT NULL,"
    "PRIMARY KEY(status,preset,has_errors));"
    "CREATE INDEX job_stats_pipeline ON job_stats(pipeline_id);";

// The jobs of a period with every column the dashboard's text filter reads, so that a search
// reads the summary rows of the matching jobs only. It took the place of an index of jd alone.
constexpr char kPeriodIndex[] =
    "DROP INDEX IF EXISTS job_stats_jd;"
    "CREATE INDEX job_stats_period ON job_stats(jd,title,notes,loose_paths,pipeline_id);";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The job-level columns computed from the jobs row `X`; the label is the dashboard's preset label.
// A job is bad when a column the dashboard reads as text holds something else (only a damaged
// or foreign file has that), when its pipeline is not JSON, or when its label is not text.
constexpr char kJobValid[] = "(typeof(X.pipeline)='text' AND json_valid(X.pipeline))";
constexpr char kJobLoose[] =
    "typeof(X.created_at)<>'text' OR typeof(X.status)<>'text' OR typeof(X.title)<>'text' OR "
    "typeof(X.notes)<>'text' OR typeof(X.finished_at)<>'text'";
constexpr char kLabel[] =
    "coalesce(nullif(json_extract(X.pipeline,'$.presetName'),''),json_extract(X.pipeline,'$.format'),'')";

std::string job_columns(std::string_view row) {
  std::string valid = kJobValid, label = kLabel;
  std::string sql =
      "X.status,CASE WHEN " + valid + " THEN " + label +
      " END,julianday(X.created_at),"
      "max(0,coalesce((julianday(nullif(X.finished_at,''))-julianday(X.created_at))*86400,0)),"
      "CASE WHEN " +
      std::string(kJobLoose) + " THEN 1 WHEN " + valid + " THEN typeof(" + label +
      ")<>'text' ELSE 1 END,X.title,X.notes,(SELECT id FROM pipeline_texts WHERE text=X.pipeline)";
  return replace_all(sql, "X.", std::string(row) + ".");
}
constexpr char kJobColumnNames[] = "status,preset,jd,duration,bad_job,title,notes,pipeline_id";

std::string remember_pipeline(std::string_view row) {
  std::string x = std::string(row) + ".pipeline";
  return "INSERT OR IGNORE INTO pipeline_texts(text) SELECT " + x + " WHERE " + x + " IS NOT NULL;";
}

// A pipeline text no job refers to any more is dropped; `when` limits it to rows that changed.
std::string forget_pipeline(std::string_view row, std::string_view when) {
  std::string z = std::string(row) + ".";
  return "DELETE FROM pipeline_texts WHERE " + std::string(when) + "id=" + z +
         "pipeline_id AND NOT EXISTS(SELECT 1 FROM job_stats WHERE pipeline_id=" + z + "pipeline_id);";
}

// What one files row `Y` adds to its job: the counts always; the sizes only when every JSON
// text the dashboard reads from the row is valid and its sizes are integers.
std::string file_ok(std::string_view row) {
  std::string sql =
      "(CASE WHEN typeof(Y.original)<>'text' OR NOT json_valid(Y.original) THEN 0 "
      "WHEN Y.result IS NOT NULL AND (typeof(Y.result)<>'text' OR NOT json_valid(Y.result)) THEN 0 "
      "WHEN typeof(json_extract(Y.original,'$.size')) NOT IN ('integer','null') THEN 0 "
      "WHEN typeof(json_extract(Y.result,'$.size')) NOT IN ('integer','null') THEN 0 ELSE 1 END)";
  return replace_all(sql, "Y.", std::string(row) + ".");
}

struct FileTerms {
  std::string total, done, errors, input_size, output_size, saved, bad_files;
};
FileTerms file_terms(std::string_view row) {
  std::string ok = file_ok(row);
  std::string r = std::string(row) + ".";
  std::string is_done = r + "status='done'";
  return {"1",
          "coalesce(" + is_done + ",0)",
          "coalesce(" + r + "status='error',0)",
          "(CASE WHEN " + ok + " THEN coalesce(json_extract(" + r + "original,'$.size'),0) ELSE 0 END)",
          "(CASE WHEN " + ok + " AND " + is_done + " THEN coalesce(json_extract(" + r +
              "result,'$.size'),0) ELSE 0 END)",
          "(CASE WHEN " + ok + " AND " + is_done + " THEN coalesce(json_extract(" + r +
              "original,'$.size')-json_extract(" + r + "result,'$.size'),0) ELSE 0 END)",
          "(1-" + ok + ")"};
}

// "total=total+(…),…" with `sign` "+" or "-".
std::string apply_file(std::string_view row, std::string_view sign) {
  FileTerms t = file_terms(row);
  std::string s(sign);
  return "total=total" + s + t.total + ",done=done" + s + t.done + ",errors=errors" + s + t.errors +
         ",input_size=input_size" + s + t.input_size + ",output_size=output_size" + s + t.output_size +
         ",saved=saved" + s + t.saved + ",bad_files=bad_files" + s + t.bad_files;
}

// Adds `x` to the duration sum with Neumaier's compensation kept in duration_c, so that the
// total after any run of additions and removals stays within rounding of the plain sum.
std::string add_duration(const std::string& x) {
  return "duration=duration+" + x + ",duration_c=duration_c+CASE WHEN abs(duration)>=abs(" + x +
         ") THEN (duration-(duration+" + x + "))+" + x + " ELSE (" + x + "-(duration+" + x +
         "))+duration END";
}

// The history_totals group of the job_stats row `Z`.
std::string group_of(std::string_view row) {
  std::string z = std::string(row) + ".";
  return "status=coalesce(" + z + "status,'') AND preset=coalesce(" + z + "preset,'') AND has_errors=(" + z +
         "errors>0)";
}
std::string add_to_group(std::string_view row) {
  std::string z = std::string(row) + ".";
  std::string bad = "(" + z + "bad_job OR " + z + "bad_files>0)";
  return "INSERT INTO history_totals VALUES(coalesce(" + z + "status,''),coalesce(" + z + "preset,'')," + z +
         "errors>0,1," + z + "done," + z + "errors," + z + "saved," + z + "duration,0," + bad +
         ") ON CONFLICT(status,preset,has_errors) DO UPDATE SET jobs=jobs+1,done=done+excluded.done,"
         "errors=errors+excluded.errors,saved=saved+excluded.saved,bad=bad+excluded.bad," +
         add_duration("excluded.duration") + ";";
}
// An emptied group is removed, so the preset labels list only labels some job has.
std::string remove_from_group(std::string_view row) {
  std::string z = std::string(row) + ".";
  return "UPDATE history_totals SET jobs=jobs-1,done=done-" + z + "done,errors=errors-" + z +
         "errors,saved=saved-" + z + "saved,bad=bad-(" + z + "bad_job OR " + z + "bad_files>0)," +
         add_duration("-" + z + "duration") + " WHERE " + group_of(row) +
         ";DELETE FROM history_totals WHERE " + group_of(row) + " AND jobs<=0;";
}

// A path the path texts cannot hold.
std::string odd_path(std::string_view row) {
  std::string x = "CAST(" + std::string(row) + ".path AS BLOB)";
  return "(instr(" + x + ",x'00')>0 OR instr(" + x + ",x'01')>0)";
}

// The path_texts key of the job with id `job`: its jd, as job_stats holds it.
std::string path_time(std::string_view job) {
  return "coalesce((SELECT jd FROM job_stats WHERE job_id=" + std::string(job) + ")," + kNoJobTime + ")";
}

// Where the path texts of the job `job` are.
std::string job_paths(std::string_view job) {
  return "jd=" + path_time(job) + " AND job_id=" + std::string(job);
}

// Appends NEW.path to the job's last chunk, starting a new one when that is full.
std::string append_path() {
  std::string odd = odd_path("NEW"), paths = job_paths("NEW.job_id");
  return "INSERT INTO path_texts(jd,job_id,chunk,paths) SELECT " + path_time("NEW.job_id") +
         ",NEW.job_id,coalesce(max(chunk)+1,0),'' FROM path_texts WHERE " + paths + " HAVING NOT " + odd +
         " AND (count(*)=0 OR (SELECT length(paths) FROM path_texts WHERE " + paths +
         " ORDER BY chunk DESC LIMIT 1)>=1000);"
         "UPDATE path_texts SET paths=paths||char(1)||lower(NEW.path) WHERE NOT " +
         odd + " AND " + paths + " AND chunk=(SELECT max(chunk) FROM path_texts WHERE " + paths + ");";
}

// Moves the path texts of the job_stats row from OLD.jd to NEW.jd.
std::string move_paths() {
  return std::string("UPDATE path_texts SET jd=coalesce(NEW.jd,") + kNoJobTime +
         ") WHERE jd=coalesce(OLD.jd," + kNoJobTime + ") AND job_id=OLD.job_id;";
}

std::string triggers() {
  std::string sql;
  sql += "CREATE TRIGGER job_stats_job_insert AFTER INSERT ON jobs BEGIN " + remember_pipeline("NEW") +
         "INSERT INTO job_stats(job_id," + std::string(kJobColumnNames) + ") VALUES(NEW.id," +
         job_columns("NEW") + "); END;";
  sql +=
      "CREATE TRIGGER job_stats_job_update AFTER UPDATE OF "
      "status,pipeline,created_at,finished_at,title,notes "
      "ON jobs BEGIN " +
      remember_pipeline("NEW") + "UPDATE job_stats SET (" + std::string(kJobColumnNames) + ")=(" +
      job_columns("NEW") + ") WHERE job_id=NEW.id; END;";
  sql +=
      "CREATE TRIGGER job_stats_job_delete AFTER DELETE ON jobs BEGIN DELETE FROM job_stats WHERE "
      "job_id=OLD.id; END;";
  sql += "CREATE TRIGGER job_stats_file_insert AFTER INSERT ON files BEGIN UPDATE job_stats SET " +
         apply_file("NEW", "+") + ",loose_paths=loose_paths+" + odd_path("NEW") +
         " WHERE job_id=NEW.job_id; " + append_path() + " END;";
  // Once the job has no files left its path texts are exact again.
  sql += "CREATE TRIGGER job_stats_file_delete AFTER DELETE ON files BEGIN UPDATE job_stats SET " +
         apply_file("OLD", "-") +
         ",loose_paths=(total>1) WHERE job_id=OLD.job_id; DELETE FROM path_texts WHERE " +
         job_paths("OLD.job_id") + "; END;";
  sql +=
      "CREATE TRIGGER path_texts_file_move AFTER UPDATE OF job_id,path ON files "
      "WHEN OLD.job_id IS NOT NEW.job_id OR OLD.path IS NOT NEW.path BEGIN "
      "UPDATE job_stats SET loose_paths=1 WHERE job_id IN (OLD.job_id,NEW.job_id); "
      "DELETE FROM path_texts WHERE " +
      job_paths("OLD.job_id") + "; DELETE FROM path_texts WHERE " + job_paths("NEW.job_id") + "; END;";
  // Texts of files written before their job had a summary row are the job's from then on.
  sql += std::string(
             "CREATE TRIGGER path_texts_job_insert AFTER INSERT ON job_stats WHEN NEW.jd IS NOT NULL "
             "BEGIN UPDATE path_texts SET jd=NEW.jd WHERE jd=") +
         kNoJobTime + " AND job_id=NEW.job_id; END;";
  sql +=
      "CREATE TRIGGER path_texts_job_delete AFTER DELETE ON job_stats BEGIN DELETE FROM path_texts WHERE "
      "jd=coalesce(OLD.jd," +
      std::string(kNoJobTime) + ") AND job_id=OLD.job_id; END;";
  sql +=
      "CREATE TRIGGER path_texts_job_time AFTER UPDATE OF jd ON job_stats WHEN OLD.jd IS NOT NEW.jd BEGIN " +
      move_paths() + " END;";
  sql += "CREATE TRIGGER job_stats_file_update AFTER UPDATE ON files BEGIN UPDATE job_stats SET " +
         apply_file("OLD", "-") + " WHERE job_id=OLD.job_id; UPDATE job_stats SET " + apply_file("NEW", "+") +
         " WHERE job_id=NEW.job_id; END;";
  sql +=
      "CREATE TRIGGER history_totals_insert AFTER INSERT ON job_stats BEGIN " + add_to_group("NEW") + " END;";
  sql += "CREATE TRIGGER history_totals_delete AFTER DELETE ON job_stats BEGIN " + remove_from_group("OLD") +
         forget_pipeline("OLD", "") + " END;";
  sql += "CREATE TRIGGER history_totals_update AFTER UPDATE ON job_stats BEGIN " + remove_from_group("OLD") +
         add_to_group("NEW") + forget_pipeline("OLD", "OLD.pipeline_id<>NEW.pipeline_id AND ") + " END;";
  return sql;
}

std::string fill() {
  FileTerms t = file_terms("f");
  return "INSERT OR IGNORE INTO pipeline_texts(text) SELECT pipeline FROM jobs WHERE pipeline IS NOT NULL;"
         "INSERT INTO job_stats(job_id," +
         std::string(kJobColumnNames) + ") SELECT j.id," + job_columns("j") +
         " FROM jobs j;"
         "UPDATE job_stats SET total=a.total,done=a.done,errors=a.errors,input_size=a.input_size,"
         "output_size=a.output_size,saved=a.saved,bad_files=a.bad_files FROM (SELECT f.job_id,count(*) total,"
         "sum(" +
         t.done + ") done,sum(" + t.errors + ") errors,sum(" + t.input_size + ") input_size,sum(" +
         t.output_size + ") output_size,sum(" + t.saved + ") saved,sum(" + t.bad_files +
         ") bad_files FROM files f GROUP BY f.job_id) a WHERE a.job_id=job_stats.job_id;"
         "UPDATE job_stats SET loose_paths=a.n FROM (SELECT job_id,count(*) n FROM files WHERE " +
         odd_path("files") +
         " GROUP BY job_id) a WHERE a.job_id=job_stats.job_id;"
         "INSERT INTO path_texts(jd,job_id,chunk,paths) SELECT " +
         path_time("g.job_id") +
         ",g.job_id,0,g.paths FROM (SELECT job_id,group_concat(char(1)||lower(path),'') paths FROM files "
         "WHERE NOT " +
         odd_path("files") +
         " GROUP BY job_id) g ORDER BY 1,2;"
         "INSERT INTO history_totals SELECT "
         "coalesce(status,''),coalesce(preset,''),errors>0,count(*),sum(done),sum(errors),"
         "sum(saved),sum(duration),0,sum(bad_job OR bad_files>0) FROM job_stats GROUP BY 1,2,3;";
}

// Summaries written before the path texts existed, or while those were keyed by job id alone,
// are laid down again.
constexpr char kDropEarlier[] =
    "DROP TRIGGER IF EXISTS job_stats_job_insert;DROP TRIGGER IF EXISTS job_stats_job_update;"
    "DROP TRIGGER IF EXISTS job_stats_job_delete;DROP TRIGGER IF EXISTS job_stats_file_insert;"
    "DROP TRIGGER IF EXISTS job_stats_file_delete;DROP TRIGGER IF EXISTS job_stats_file_update;"
    "DROP TRIGGER IF EXISTS path_texts_file_move;"
    "DROP TRIGGER IF EXISTS history_totals_insert;DROP TRIGGER IF EXISTS history_totals_delete;"
    "DROP TRIGGER IF EXISTS history_totals_update;DROP TABLE IF EXISTS history_totals;"
    "DROP TABLE IF EXISTS job_stats;DROP TABLE IF EXISTS pipeline_texts;DROP TABLE IF EXISTS path_texts;";

enum class Layout { kEarlier, kWithoutPeriodIndex, kCurrent };

std::expected<int64_t, std::string> count_of(const Connection& db, const char* sql) {
  VELMORA_TRY(auto statement, prepare_bound(db, sql));
  VELMORA_TRY(auto count,
              read_first_row(statement, [](const Statement& row) { return row.column_int64(0); }));
  return count.value_or(0);
}

std::expected<Layout, std::string> installed(const Connection& db) {
  VELMORA_TRY(auto keyed_by_time,
              count_of(db, "SELECT count(*) FROM pragma_table_info('path_texts') WHERE name='jd'"));
  if (keyed_by_time == 0) return Layout::kEarlier;
  VELMORA_TRY(
      auto indexed,
      count_of(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND name='job_stats_period'"));
  return indexed == 0 ? Layout::kWithoutPeriodIndex : Layout::kCurrent;
}

}  // namespace

std::expected<void, std::string> install_job_summaries(Connection& db) {
  VELMORA_TRY(auto present, installed(db));
  if (present == Layout::kCurrent) return {};
  return in_transaction(db, [&]() -> std::expected<void, std::string> {
    // Another process may have installed them since the check above.
    VELMORA_TRY(auto again, installed(db));
    if (again == Layout::kCurrent) return {};
    if (again == Layout::kWithoutPeriodIndex) return db.exec(kPeriodIndex);
    std::string sql = std::string(kDropEarlier) + kTables + fill() + kPeriodIndex + triggers();
    return db.exec(sql.c_str());
  });
}

}  // namespace velmora::storage
