/*
 * Gives the application's tests their input files, an old history database and two ways to run the
 * program. CommandsDriver keeps one child open: send writes a call to its input, a reader thread
 * sorts the output lines into answers and events under mutex_, and the waiting methods sleep on
 * changed_ until their line arrives or the output ends. run_process instead runs a program once to
 * its end and collects its output, exit code and timeout.
 */
#include "src/app/test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/engine/codecs/encode.h"
#include "core/engine/test_images.h"
#include "core/json/parse.h"
#include "core/platform/process_io.h"
#include "src/storage/sqlite.h"
#include "testing/write_file.h"

namespace velmora::app::testing {

namespace {
// Bounds each wait for an answer or an event; run_process takes its limit from its options.
constexpr auto kTimeout = std::chrono::seconds(60);
}

namespace {

void write_encoded(const std::string& path, engine::OutputCodec codec, std::uint32_t w, std::uint32_t h) {
  auto bytes =
      engine::encode_image(engine::testing::pattern_image(w, h, engine::PixelLayout::Rgb8), codec, 90);
  // ASSERT leaves only this helper: the calling test goes on with the failure recorded and no file
  // written.
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  velmora::testing::write_file(path, *bytes);
}

}  // namespace

void write_png(const std::string& path, std::uint32_t width, std::uint32_t height) {
  write_encoded(path, engine::OutputCodec::Png, width, height);
}

void write_jpeg(const std::string& path, std::uint32_t width, std::uint32_t height) {
  write_encoded(path, engine::OutputCodec::Jpeg, width, height);
}

// A file that cannot be opened reads as empty text, so a test that must tell the two apart has to
// check that the file exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

json::Value pipeline_value(const std::string& output, const std::string& format) {
  json::Object p;
  p.insert("format", format);
  p.insert("quality", 80);
  p.insert("maxWidth", 1920);
  p.insert("maxHeight", 1920);
  p.insert("resize", false);
  p.insert("crop", false);
  p.insert("output", output);
  p.insert("workers", 1);
  return p;
}

// Builds the tables with plain SQL, so that the result does not depend on the storage code's
// current schema. `jobs` and `files` must be at least 1, since each recursive query yields row 1
// whatever its limit. `more` runs inside the transaction and must consist of complete statements,
// each ended by a semicolon.
void write_older_history(const std::string& path, int jobs, int files, const std::string& more) {
  auto db = storage::open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db.has_value()) << db.error();
  // File i goes to job 1+(i-1)/files in whole numbers: with 2 jobs of 3 files, rows 1 to 3 fall to
  // job 1 and rows 4 to 6 to job 2.
  std::string n = std::to_string(jobs), f = std::to_string(files), all = std::to_string(jobs * files);
  std::string sql =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE settings(key TEXT PRIMARY KEY,value TEXT NOT NULL);"
      "CREATE TABLE jobs(id INTEGER PRIMARY KEY,created_at TEXT NOT NULL DEFAULT "
      "(strftime('%Y-%m-%dT%H:%M:%fZ','now')),status TEXT NOT NULL,pipeline TEXT NOT NULL,"
      "title TEXT NOT NULL DEFAULT '',notes TEXT NOT NULL DEFAULT '',error TEXT NOT NULL DEFAULT '',"
      "finished_at TEXT NOT NULL DEFAULT '',worker_pid INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE files(job_id INTEGER NOT NULL REFERENCES jobs(id),path TEXT NOT NULL,"
      "original TEXT NOT NULL,result TEXT,status TEXT NOT NULL,PRIMARY KEY(job_id,path));"
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
      n +
      ") "
      "INSERT INTO jobs(id,status,pipeline,title,finished_at) SELECT i,'completed',"
      "'{\"format\":\"png\",\"presetName\":\"Web\"}','Batch '||i,strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
      all +
      ") "
      "INSERT INTO files SELECT 1+(i-1)/" +
      f +
      ",'/photos/session/IMG_'||i||'.jpg',"
      "'{\"height\":30,\"name\":\"IMG_'||i||'.jpg\",\"path\":\"/photos/session/"
      "IMG_'||i||'.jpg\",\"size\":'||(9000+i)||',\"width\":40}',"
      "'{\"path\":\"/photos/session/IMG_'||i||'.jpg\",\"output\":\"/out/"
      "IMG_'||i||'.png\",\"size\":'||(4000+i)||',"
      "\"error\":null,\"outputs\":[\"/out/IMG_'||i||'.png\"]}','done' FROM n;" +
      more + "COMMIT;PRAGMA user_version=2;PRAGMA wal_checkpoint(TRUNCATE);";
  // The closing checkpoint moves the write-ahead log into the database file, so the file at `path`
  // holds all the rows by itself.
  auto done = db->exec(sql.c_str());
  ASSERT_TRUE(done.has_value()) << done.error();
}

std::vector<std::pair<std::string, std::string>> test_environment(const std::string& root) {
  return {{"APPDATA", root + "/appdata"},
          {"XDG_CACHE_HOME", root + "/cache"},
          {"XDG_DATA_HOME", root + "/data"},
          {"HOME", root}};
}

CommandsDriver::CommandsDriver(const std::string& program,
                               std::vector<std::pair<std::string, std::string>> env)
    : child_([&] {
        platform::SpawnOptions options;
        options.program = program;
        options.env = std::move(env);
        options.stderr_mode = platform::ChildStderr::kInherit;
        auto child = platform::spawn_process(options);
        // The constructor cannot go on without a child, so a failed spawn ends the whole test
        // program.
        if (!child) {
          ADD_FAILURE() << child.error();
          std::abort();
        }
        return std::move(*child);
      }()) {
  input_ = child_.take_stdin();
  // Started last, when all the members that the thread uses have been constructed.
  reader_ = std::thread([this] { read_lines(); });
}

CommandsDriver::~CommandsDriver() {
  // Closing the input tells the child to finish; its output then ends, which lets the reader
  // thread be joined. In the other order the join could wait forever.
  input_.reset();
  if (reader_.joinable()) reader_.join();
  (void)child_.wait();
}

void CommandsDriver::read_lines() {
  platform::LineReader reader(child_.take_stdout());
  std::string line;
  while (true) {
    auto more = reader.read_line(line);
    // The end of the output and a read error both end the loop.
    if (!more || !*more) break;
    auto value = json::parse_value(line);
    std::lock_guard guard(mutex_);
    if (!value) {
      ADD_FAILURE() << "unreadable line: " << line;
    } else if (value->find("event") != nullptr) {
      events_.push_back(std::move(*value));
    } else {
      // Both lists grow together under the lock, so one index finds an answer and its raw line.
      answers_.push_back(std::move(*value));
      answer_lines_.push_back(line);
    }
    changed_.notify_all();
  }
  std::lock_guard guard(mutex_);
  // Wakes the waiters when the child has gone, so that they fail at once and not after the full
  // timeout.
  ended_ = true;
  changed_.notify_all();
}

// Does not wait for the answer, so several calls can be open at once; answer finds each by its id.
std::int64_t CommandsDriver::send(const std::string& cmd, const json::Value& args) {
  std::int64_t id = next_id_++;
  json::Object call;
  call.insert("id", id);
  call.insert("cmd", cmd);
  call.insert("args", args);
  std::string line = json::to_text(json::Value(std::move(call))) + "\n";
  EXPECT_TRUE(platform::write_all(input_.get(), line).has_value());
  return id;
}

namespace {

// The caller holds mutex_ when it passes events_.
std::size_t count_events(const std::vector<json::Value>& events, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : events) {
    const json::Value* v = e.find("event");
    if (v != nullptr && v->is_string() && v->as_string() == name) ++n;
  }
  return n;
}

}  // namespace

// Answers stay in the list, so the same id can be asked for again. Without an answer the test is
// marked as failed and a null value comes back.
json::Value CommandsDriver::answer(std::int64_t id) {
  std::unique_lock lock(mutex_);
  json::Value found;
  bool got = changed_.wait_for(lock, kTimeout, [&] {
    for (const auto& a : answers_) {
      const json::Value* v = a.find("id");
      if (v != nullptr && v->kind() == json::Value::Kind::kU64 &&
          static_cast<std::int64_t>(v->as_u64()) == id) {
        found = a;
        return true;
      }
    }
    // The end of the output also ends the wait successfully, which is why `found` is checked as
    // well as `got`.
    return ended_;
  });
  EXPECT_TRUE(got && !found.is_null()) << "no answer for call " << id;
  return found;
}

std::string CommandsDriver::answer_line(std::int64_t id) {
  // Waits until the line is there. The lock is free between this call and the search, which does
  // no harm because entries are only appended.
  answer(id);
  std::lock_guard guard(mutex_);
  for (size_t i = 0; i < answers_.size(); ++i) {
    const json::Value* v = answers_[i].find("id");
    if (v != nullptr && v->kind() == json::Value::Kind::kU64 &&
        static_cast<std::int64_t>(v->as_u64()) == id) {
      return answer_lines_[i];
    }
  }
  return "";
}

json::Value CommandsDriver::call(const std::string& cmd, const json::Value& args) {
  return answer(send(cmd, args));
}

// An answer with ok 5 gives "5", an error text x gives "error: x", and the null value of a missing
// answer gives "no answer". A text under ok keeps its JSON quotes.
std::string CommandsDriver::ok_text(const json::Value& answer) {
  if (const json::Value* ok = answer.find("ok")) return json::to_text(*ok);
  if (const json::Value* error = answer.find("error"); error != nullptr && error->is_string()) {
    return "error: " + error->as_string();
  }
  return "no answer";
}

std::vector<json::Value> CommandsDriver::events() {
  std::lock_guard guard(mutex_);
  return events_;
}

// Counts from the start of the child, not from this call: to wait for a second event of the same
// name, pass 2.
bool CommandsDriver::wait_for_event(const std::string& name, std::size_t count) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, kTimeout, [&] { return count_events(events_, name) >= count || ended_; });
  // Counted again because the wait also ends on a timeout or when the child's output ends.
  return count_events(events_, name) >= count;
}

int CommandsDriver::finish() {
  input_.reset();
  return wait();
}

// Leaves the input open, for a child that ends by itself; finish closes it first. The output is
// read to its end before the child is awaited, and a failed wait gives -1.
int CommandsDriver::wait() {
  if (reader_.joinable()) reader_.join();
  auto code = child_.wait();
  return code ? *code : -1;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& env,
                          const RunOptions& options) {
  ProcessResult result;
  auto out = platform::make_pipe();
  auto err = platform::make_pipe();
  if (!out || !err) return result;
  // Everything the child needs is made before the fork.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool replaced = false;
    // The "=" keeps longer names: replacing HOME drops "HOME=/a" but not "HOME_X=1". A name in
    // both `env` and `unset` ends up set, as `env` is added afterwards.
    for (const auto& [k, v] : env) replaced |= entry.starts_with(k + "=");
    for (const auto& k : options.unset) replaced |= entry.starts_with(k + "=");
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Points into env_text, so it is filled only once that vector has stopped growing.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Other threads may hold locks at the fork, such as the allocator's, so the child only makes
  // plain system calls until execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group: a timeout ends its workers too
    ::dup2(null, 0);
    ::dup2(out->write.get(), 1);
    ::dup2(err->write.get(), 2);
    // 126 tells a failed preparation from 127, a program that could not be started.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.file_size_limit) {
      const rlimit limit{*options.file_size_limit, *options.file_size_limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(null);
  // The parent's copies of the write ends must go, or the reads below would never see the end of
  // the output.
  out->write.reset();
  err->write.reset();

  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  // Kills the whole process group when the time is up, which also closes the pipes and so releases
  // the readers.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended_cv.wait_for(lock, options.timeout, [&] { return ended; })) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
    }
  });
  // Both pipes are drained at the same time; otherwise a child blocked on a full error pipe would
  // never finish its standard output.
  std::thread err_reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(err->read.get(), buf, sizeof buf)) > 0) result.err.append(buf, static_cast<size_t>(n));
  });
  std::thread observer;
  if (options.while_running) observer = std::thread([&] { options.while_running(pid); });
  char buf[4096];
  while (result.out.size() < options.stdout_bytes) {
    // Never asks for more than the limit leaves: with a limit of 5000, a full first read of 4096
    // is followed by one of at most 904.
    const size_t want = std::min(sizeof buf, options.stdout_bytes - result.out.size());
    ssize_t n = ::read(out->read.get(), buf, want);
    if (n <= 0) break;
    result.out.append(buf, static_cast<size_t>(n));
  }
  out->read.reset();  // a reader that stops early, as `| head -c N` does
  // Joined before waitpid, so the pid still belongs to this child while the observer looks at it;
  // while_running therefore has to return by itself.
  if (observer.joinable()) observer.join();
  err_reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  {
    // Set under the lock, so the watchdog cannot miss it between its check and its sleep.
    std::lock_guard guard(mutex);
    ended = true;
  }
  ended_cv.notify_all();
  watchdog.join();
  // A death by signal is told as a shell tells it: SIGKILL, 9, gives 137.
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::vector<pid_t> child_processes(pid_t pid) {
  // Each thread lists the children it started: a job's worker comes from the thread of its job.
  std::vector<pid_t> children;
  // With the error code, a process that has already gone gives an empty list and no exception.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

}  // namespace velmora::app::testing
