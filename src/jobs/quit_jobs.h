#pragma once
// quit_jobs: the end of the process while a job may run, one path for every way the program
// ends (its window closed, the tray's quit, a quit signal, the end of the test driver's input,
// a signal to the command-line mode): no job starts any more, the running one is cancelled as
// "cancel" cancels it, and its end is recorded before the process goes.

#include <chrono>

#include "src/jobs/job_control.h"

namespace velmora::jobs {

// How long a job's worker is given at the end of the process.
struct QuitTimes {
  // To end as "cancel" ends a job: the files under way finish, no other starts.
  std::chrono::milliseconds finish{1000};
  // Then, asked to stop at once (its files under way are left, as cancelled), before it is killed.
  std::chrono::milliseconds stop{400};
  // Then for the job's end to be recorded (its history row, an automatic job's seen markers).
  std::chrono::milliseconds record{3000};
};

// Marks the job as ending and stops its worker as QuitTimes says; returns once the worker has
// ended or has been killed.
void stop_worker_for_quit(JobControl& control, const QuitTimes& times);

// Refuses every later start, stops the running job's worker and waits until the job's end is
// recorded (the slot is empty again) or `times.record` has passed.
void end_jobs(AppState& state, const QuitTimes& times = {});

// Lets jobs start again after end_jobs, when the process goes on after all.
void allow_jobs(AppState& state);

// end_jobs, then closes the quit gate, so that an end recorded later than that is not recorded
// at all.
void quit_jobs(AppState& state, const QuitTimes& times = {});

}  // namespace velmora::jobs
