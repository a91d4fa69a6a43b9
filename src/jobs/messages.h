#pragma once
// The texts that the worker, job supervision, the job slot and the command-line runner return.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::jobs {

// The worker process.
inline constexpr std::string_view kNoRequest = "Brak żądania";
inline constexpr std::string_view kInvalidExportParameters = "Nieprawidłowe parametry eksportu";
inline constexpr std::string_view kOutputDirectoryMissing = "Output directory does not exist";
inline constexpr std::string_view kCannotSetPriority = "Cannot set worker priority";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// The error of a failed file whose failure carried no text: a final entry with neither output
// nor error would read as a start entry.
inline constexpr std::string_view kFileFailedWithoutText = "Image processing failed";
inline constexpr std::string_view kUnsafeRelativePath = "Unsafe relative output path";
// An output refused its final name because the worker is stopping; no one reads it.
inline constexpr std::string_view kWorkerStopped = "Worker stopped";

// Starting a job and its output folder.
inline constexpr std::string_view kJobAlreadyRunning = "Zadanie już działa";
inline constexpr std::string_view kNoActiveJob = "Brak aktywnego zadania";
inline constexpr std::string_view kNoWorkerStdin = "Brak stdin workera";
inline constexpr std::string_view kAddImagesFirst = "Dodaj zdjęcia przed przetwarzaniem";
inline constexpr std::string_view kNoSourceFolder = "Brak folderu źródłowego";
inline constexpr std::string_view kChooseOutputFolder = "Choose a default output folder";
// A start while the process ends.
inline constexpr std::string_view kProgramEnding = "Program is ending";

// Supervision of the window application's worker.
inline constexpr std::string_view kIpcErrorPrefix = "Błąd IPC: ";
inline constexpr std::string_view kNoWorkerStdout = "Brak stdout workera";
inline constexpr std::string_view kWorkerCrashed = "Proces przetwarzania zakończył się awarią";
inline constexpr std::string_view kWorkerNoReport = "Proces zakończył się bez raportu";
inline constexpr std::string_view kSupervisionFailed = "Job supervision failed";
inline std::string supervision_failed(std::string_view why) {
  std::string s(kSupervisionFailed);
  s.append(": ").append(why);
  return s;
}
// "{n} image operations failed; details are in processing history".
inline std::string failed_files_text(std::uint64_t failed) {
  return std::to_string(failed) + " image operations failed; details are in processing history";
}

// The desktop notification at the end of a job.
inline constexpr std::string_view kNotificationTitle = "Velmora";
inline constexpr std::string_view kFinishedWithErrors =
    "Processing finished with errors. Open Velmora for details.";
inline constexpr std::string_view kFinished = "Image processing finished.";

// The command-line runner, in English.
inline constexpr std::string_view kCliCancelled = "Cancelled";
inline constexpr std::string_view kCliWorkerIncomplete = "Worker exited without completion";
inline constexpr std::string_view kCliNoStdin = "Worker stdin unavailable";
inline constexpr std::string_view kCliNoStdout = "Worker stdout unavailable";
inline std::string cli_files_failed(std::uint64_t failed, std::int64_t job_id) {
  return std::to_string(failed) + " files failed; inspect history job " + std::to_string(job_id);
}

}  // namespace velmora::jobs
