/*
 * Exercises the job slot and its handle with real child processes and pipes, so that the order of
 * the bytes and the system's error texts are the true ones. An echoing child shows what reached a
 * worker, and ending it before a write brings out the failure paths. Other tests build a handle by
 * hand and set its fields directly, to reach a state without starting a worker. Broken locks are
 * likewise set up by hand, and each operation is then checked to refuse without running its body.
 */
#include "src/jobs/job_control.h"

#include <gtest/gtest.h>

#include "core/platform/file_open.h"
#include "src/jobs/test_support.h"

namespace velmora::jobs {
namespace {

using testing::request_line;
using testing::test_pipeline;

// A stand-in worker that echoes its input: what the host wrote comes back line by line.
SpawnWorker spawn_cat(int* spawned) {
  // The count goes up before the spawn, so it counts attempts: a start refused by the slot leaves
  // it unchanged.
  return [spawned] {
    ++*spawned;
    return platform::spawn_process({"/bin/cat", {}, {}, platform::ChildStderr::kNull});
  };
}

// The end of the input and a read error both fail the test here but do not stop it, so the
// caller's comparison still runs and shows which line was due.
std::string next(platform::LineReader& reader) {
  std::string line;
  auto more = reader.read_line(line);
  EXPECT_TRUE(more && *more);
  return line;
}

TEST(JobControl, WordsBeforeTheRequestFollowIt) {
  // Otherwise the later write to the ended worker would raise SIGPIPE and end the test process
  // instead of returning an error.
  platform::ignore_write_signals();
  AppState state;
  int spawned = 0;
  auto started = occupy_job_slot(state, spawn_cat(&spawned));
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(job_slot_occupied(state));

  // A second start is refused without a second worker.
  auto second = occupy_job_slot(state, spawn_cat(&spawned));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Zadanie już działa");
  EXPECT_EQ(spawned, 1);

  // No request has been written yet, so both calls succeed by queueing and the worker receives
  // nothing so far.
  ASSERT_TRUE(send_control_word(state, "pause"));
  ASSERT_TRUE(send_control_word(state, "resume"));
  EXPECT_EQ(started->control->pending, (std::vector<std::string>{"pause", "resume"}));

  const Request request{{"/src/a.jpg"}, test_pipeline("/out")};
  ASSERT_TRUE(write_request_and_queued(*started->control, request));
  EXPECT_TRUE(started->control->pending.empty());
  EXPECT_TRUE(started->control->request_written);
  ASSERT_TRUE(send_control_word(state, "cancel"));

  platform::LineReader echoed(started->child.take_stdout());
  std::string expected_request = request_line(request.paths, request.pipeline);
  // The reader hands out lines without their newline, so the expected text must lose its own.
  expected_request.pop_back();
  EXPECT_EQ(next(echoed), expected_request);
  EXPECT_EQ(next(echoed), "pause");
  EXPECT_EQ(next(echoed), "resume");
  EXPECT_EQ(next(echoed), "cancel");

  // Once the worker is gone, a word fails with the system's text and nothing is queued.
  ASSERT_TRUE(started->child.terminate());
  // The wait makes sure that the child is gone and its end of the pipe closed; before that, the
  // write below could still succeed.
  ASSERT_TRUE(started->child.wait());
  auto late = send_control_word(state, "pause");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "Broken pipe (os error 32)");
  EXPECT_TRUE(started->control->pending.empty());

  ASSERT_TRUE(release_job_slot(state));
  EXPECT_FALSE(job_slot_occupied(state));
  auto none = send_control_word(state, "cancel");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Brak aktywnego zadania");
  EXPECT_TRUE(occupy_job_slot(state, spawn_cat(&spawned))) << "the next start succeeds";
}

TEST(JobControl, FailedRequestWriteLeavesTheWordsUnwritten) {
  platform::ignore_write_signals();
  AppState state;
  int spawned = 0;
  auto started = occupy_job_slot(state, spawn_cat(&spawned));
  ASSERT_TRUE(started);
  ASSERT_TRUE(send_control_word(state, "pause"));
  ASSERT_TRUE(started->child.terminate());
  ASSERT_TRUE(started->child.wait());
  // The worker has already ended, so the first write, that of the request line, is the one that
  // fails, and the queued "pause" is never tried.
  auto written = write_request_and_queued(*started->control, Request{{}, test_pipeline("/out")});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
  EXPECT_FALSE(started->control->request_written);
  ASSERT_TRUE(send_control_word(state, "resume")) << "still queued, as the request never went";
}

TEST(JobControl, ARecordedWordThatCannotBeWrittenEndsTheWorkersInput) {
  // The word reaches a worker that reads it; a write that fails (here the device is full) closes
  // the input, so that the worker, which waits for the word, reads its end instead of waiting.
  auto pipe = platform::make_pipe();
  ASSERT_TRUE(pipe);
  JobControl reading;
  reading.worker_input = std::move(pipe->write);
  // Without this flag the word would only be queued, and neither the successful nor the failing
  // write would take place.
  reading.request_written = true;
  confirm_recorded(reading);
  // Closing the write end lets the read below come to an end if the word is absent, instead of
  // blocking.
  reading.worker_input.reset();
  platform::LineReader words(std::move(pipe->read));
  EXPECT_EQ(next(words), "recorded");

  JobControl failing;
  auto full = platform::open_file("/dev/full", {.write = true});
  ASSERT_TRUE(full);
  failing.worker_input = std::move(*full);
  failing.request_written = true;
  confirm_recorded(failing);
  EXPECT_FALSE(failing.worker_input) << "the input stayed open after a failed word";
}

TEST(JobControl, FailedSpawnLeavesTheSlotEmpty) {
  AppState state;
  // The spawn itself reports the missing program, so occupy_job_slot returns before it has a
  // handle to store.
  auto started = occupy_job_slot(state, [] { return platform::spawn_process({"/nonexistent", {}, {}}); });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(job_slot_occupied(state));
}

TEST(JobControl, BrokenLocksRefuseEveryOperation) {
  AppState state;
  state.slot_lock.poisoned = true;
  int spawned = 0;
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(occupy_job_slot(state, spawn_cat(&spawned)).error(), poisoned);
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(release_job_slot(state).error(), poisoned);
  EXPECT_EQ(send_control_word(state, "pause").error(), poisoned);
  EXPECT_TRUE(job_slot_occupied(state)) << "a broken slot counts as occupied";
  bool ran = false;
  EXPECT_EQ(hold_job_slot(state,
                          [&](bool) -> std::expected<void, std::string> {
                            ran = true;
                            return {};
                          })
                .error(),
            poisoned);
  EXPECT_FALSE(ran);

  AppState with_job;
  // A handle with no worker and no input is enough, since its broken lock must refuse before
  // either is touched.
  with_job.slot = std::make_shared<JobControl>();
  with_job.slot->lock.poisoned = true;
  EXPECT_EQ(send_control_word(with_job, "pause").error(), poisoned);
  EXPECT_EQ(write_request_and_queued(*with_job.slot, Request{}).error(), poisoned);
  EXPECT_TRUE(release_job_slot(with_job)) << "the slot lock itself is sound";
}

TEST(JobControl, HoldingTheSlotTellsWhetherAJobRuns) {
  AppState state;
  std::vector<bool> seen;
  auto body = [&](bool active) -> std::expected<void, std::string> {
    seen.push_back(active);
    if (active) return std::unexpected(std::string("Stop processing first"));
    return {};
  };
  EXPECT_TRUE(hold_job_slot(state, body));
  // Placed directly, with no process behind it: hold_job_slot looks only at whether the slot is
  // empty.
  state.slot = std::make_shared<JobControl>();
  EXPECT_EQ(hold_job_slot(state, body).error(), "Stop processing first");
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace velmora::jobs
