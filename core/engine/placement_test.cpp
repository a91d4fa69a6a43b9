/*
 * Checks the placing of outputs call by call: a temporary file is created and filled, place_output
 * gives it a final name, and the tests read back the path, the bytes and what is left in the
 * folder. A hard link leaves the temporary name standing while a rename takes it away, which
 * decides whether a temporary file can be placed again and how it is cleaned up. Volumes without
 * hard links are imitated by replacing the platform's file calls for a scope, and a job's memory
 * of its outputs by a JobOutputs. The threaded tests race placements in one folder.
 */
#include "core/engine/placement.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/engine/export_fixtures.h"
#include "core/engine/job_outputs.h"
#include "core/engine/messages.h"
#include "core/engine/test_images.h"
#include "core/platform/file_calls.h"
#include "testing/temp_folder.h"
#include "testing/write_file.h"

namespace velmora::engine {
namespace {

using testing::Bytes;
using testing::folder_entries;

// Googletest builds a new fixture for each test, so every test starts with a folder of its own.
class PlacementTest : public ::testing::Test {
 protected:
  // A written temporary file in the output folder holding `content`.
  std::string temp_with(const std::string& base, const std::string& content) {
    auto temp = create_temp_file(dir_.path(), base);
    EXPECT_TRUE(temp.has_value());
    EXPECT_EQ(::write(temp->fd(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The descriptor closes when temp goes out of scope, but the file stays under the returned
    // path, as TempFile leaves its path to the caller.
    return temp->path();
  }
  // Without a collision rule the runtime options stay as export_pipeline made them, which tests
  // the default behaviour. A non-empty filename is the name template.
  Pipeline pipeline(std::optional<std::string> collision, const std::string& filename = "") {
    Pipeline p = testing::export_pipeline(dir_.path(), "jpeg");
    p.filename = filename;
    if (collision) {
      p.runtime = default_runtime_options();
      p.runtime->collision = *collision;
    }
    return p;
  }
  std::string text_of(const std::string& name) {
    const Bytes b = testing::read_file(dir_.path() + "/" + name);
    return std::string(b.begin(), b.end());
  }
  velmora::testing::TempFolder dir_;
};

TEST_F(PlacementTest, TemporaryNamesCarryTheProcessIdAndSkipLeftovers) {
  const std::string pid = std::to_string(::getpid());
  // This object stays alive and its file is not removed, so the next call finds attempt 0 taken.
  auto first = create_temp_file(dir_.path(), "photo");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path(), dir_.path() + "/.photo-velmora-" + pid + "-0.tmp");
  // A leftover of the same name is never reused or truncated.
  auto second = create_temp_file(dir_.path(), "photo");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path(), dir_.path() + "/.photo-velmora-" + pid + "-1.tmp");
  struct stat st {};
  ASSERT_EQ(::fstat(second->fd(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0666u & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once. With a
        // umask of 022 the expected mode is 0666 & ~022 = 0644.
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
  // Any failure other than a taken name is the system's text.
  auto missing = create_temp_file(dir_.path() + "/missing", "photo");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // 300 characters exceed the 255 bytes that Linux file systems commonly allow for a name. The
  // loop over attempts must stop here, as no other attempt number would help.
  auto long_name = create_temp_file(dir_.path(), std::string(300, 'x'));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error(), "File name too long (os error 36)");
}

TEST_F(PlacementTest, KeepModeTakesTheFirstFreeNumberedName) {
  const std::string src = dir_.path() + "/photo.jpg";
  // No rule at all and an explicit "suffix" must number alike.
  for (const std::optional<std::string>& rule :
       {std::optional<std::string>(), std::optional<std::string>("suffix")}) {
    // A new folder for each rule lets the numbering start over; the loop below then fills it with
    // three outputs.
    velmora::testing::TempFolder fresh;
    Pipeline p = pipeline(rule);
    p.output = fresh.path();
    for (const char* expected : {"photo-velmora.jpeg", "photo-velmora-1.jpeg", "photo-velmora-2.jpeg"}) {
      auto temp = create_temp_file(fresh.path(), "photo");
      ASSERT_EQ(::write(temp->fd(), "abc", 3), 3);
      auto placed = place_output(temp->path(), p, "photo", src, 3);
      ASSERT_TRUE(placed.has_value()) << placed.error();
      EXPECT_EQ(placed->path, fresh.path() + "/" + expected);
      EXPECT_EQ(placed->size, 3u);
      ::unlink(temp->path().c_str());
    }
  }
  // With a template there is no "-velmora" part.
  const std::string temp = temp_with("photo_processed", "x");
  // The base name arrives with the template already filled in; the template in the pipeline only
  // makes the "-velmora" part drop out.
  auto placed = place_output(temp, pipeline("suffix", "{name}_{operation}"), "photo_processed", src, 1);
  EXPECT_EQ(placed->path, dir_.path() + "/photo_processed.jpeg");
  // The first placement was a hard link, so the temporary name still stands and can be placed a
  // second time, now under the next number.
  auto again = place_output(temp, pipeline("suffix", "{name}_{operation}"), "photo_processed", src, 1);
  EXPECT_EQ(again->path, dir_.path() + "/photo_processed-1.jpeg");
}

TEST_F(PlacementTest, AskAndSkipActOnlyOnATakenName) {
  const std::string src = dir_.path() + "/photo.jpg";
  const std::string temp = temp_with("photo", "new content");
  // A free name is taken without a question.
  auto asked = place_output(temp, pipeline("ask"), "photo", src, 11);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->path, dir_.path() + "/photo-velmora.jpeg");

  // The name was taken by the call above, so the same request now ends in the conflict text.
  auto conflict = place_output(temp, pipeline("ask"), "photo", src, 11);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "Filename conflict: choose overwrite, skip or suffix before retrying");

  // The placed output is a hard link to the temporary file and shares its bytes. A separate file
  // takes its place, so that the 3 bytes of "old" can be told from the 11 of "new content".
  const std::string old = temp_with("other", "old");
  ::unlink(asked->path.c_str());
  ASSERT_EQ(::rename(old.c_str(), asked->path.c_str()), 0);
  auto skipped = place_output(temp, pipeline("skip"), "photo", src, 11);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->path, dir_.path() + "/photo-velmora.jpeg");
  EXPECT_EQ(skipped->size, 3u);  // the existing file's size
  EXPECT_EQ(text_of("photo-velmora.jpeg"), "old");
  EXPECT_EQ(folder_entries(dir_.path()).size(), 2u);  // the output and the temporary file
}

TEST_F(PlacementTest, OverwriteReplacesOtherFilesButNeverTheSource) {
  const std::string src = dir_.path() + "/photo.jpeg";
  // The source is created empty, so the check for empty text near the end shows that no refused
  // placement touched it.
  ASSERT_EQ(::close(::open(src.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  dir_.write("photo-velmora.jpeg", "existing");

  const std::string temp = temp_with("photo", "replacement");
  // The first turn sets the overwrite flag against the rule "skip", and the flag must win. The
  // second leaves the flag off and relies on the rule "overwrite" alone.
  for (bool by_flag : {true, false}) {
    Pipeline p = by_flag ? pipeline("skip") : pipeline("overwrite");
    p.overwrite = by_flag;
    // The first turn renames its temporary file away, so the second needs one of its own.
    const std::string t = by_flag ? temp : temp_with("photo", "replacement");
    auto placed = place_output(t, p, "photo", src, 11);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->path, dir_.path() + "/photo-velmora.jpeg");
    EXPECT_EQ(text_of("photo-velmora.jpeg"), "replacement");
    EXPECT_EQ(::access(t.c_str(), F_OK), -1);  // renamed away
  }

  // The template {name} in the source's folder aims at the source itself.
  const std::string t = temp_with("photo", "x");
  // "{name}" drops the "-velmora" part, so base name "photo" gives photo.jpeg, which is the
  // source's own path.
  auto refused = place_output(t, pipeline("overwrite", "{name}"), "photo", src, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Nie można nadpisać pliku źródłowego");
  // Through another name for the same file (a hard link, as a case-insensitive mount would give).
  ASSERT_EQ(::link(src.c_str(), (dir_.path() + "/alias.jpeg").c_str()), 0);
  // The target alias.jpeg differs from the source as a path but has the same device and inode, so
  // comparing path text would not be enough.
  auto aliased = place_output(t, pipeline("overwrite", "{name}"), "alias", src, 1);
  ASSERT_FALSE(aliased.has_value());
  EXPECT_EQ(aliased.error(), "Nie można nadpisać pliku źródłowego");
  EXPECT_EQ(text_of("photo.jpeg"), "");
  EXPECT_TRUE(same_file(src, dir_.path() + "/alias.jpeg"));
  EXPECT_TRUE(same_file(src, dir_.path() + "/./photo.jpeg"));
  EXPECT_FALSE(same_file(src, dir_.path() + "/photo-velmora.jpeg"));
}

TEST_F(PlacementTest, OnlyATakenNameMovesOnOtherLinkFailuresAreReported) {
  // An output folder removed while the job ran: the system's text, not a want of hard links.
  const std::string temp = temp_with("photo", "x");
  Pipeline p = pipeline("suffix");
  // The temporary file lies in a folder that exists; only the target folder is absent, so the
  // error can come only from giving the final name.
  p.output = dir_.path() + "/gone";
  auto placed = place_output(temp, p, "photo", dir_.path() + "/photo.jpg", 1);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), "No such file or directory (os error 2)");
}

TEST_F(PlacementTest, WithoutHardLinksAFreeNameIsTakenByARenameThatReplacesNothing) {
  // A volume that refuses hard links (FAT, exFAT) gives every rule the names it gives elsewhere.
  const std::string src = dir_.path() + "/photo.jpg";
  // Only the link call is replaced here, so the rename that refuses to replace a file still works
  // and can stand in for it.
  platform::ScopedFileCalls no_links(
      {.link = [](const std::string&, const std::string&) -> std::expected<void, int> {
        return std::unexpected(EPERM);
      }});
  const std::string old = temp_with("old", "old");
  ASSERT_EQ(::rename(old.c_str(), (dir_.path() + "/photo-velmora.jpeg").c_str()), 0);
  struct Case {
    std::optional<std::string> rule;
    std::string name;
    std::string error;
  };
  // The cases share one folder and their order matters: the default takes number 1, so "suffix"
  // gets number 2. "overwrite" comes last and turns the standing "old" into "new".
  for (const Case& c : std::vector<Case>{{std::nullopt, "photo-velmora-1.jpeg", ""},
                                         {"suffix", "photo-velmora-2.jpeg", ""},
                                         {"skip", "photo-velmora.jpeg", ""},
                                         {"ask", "", std::string(kFilenameConflict)},
                                         {"overwrite", "photo-velmora.jpeg", ""}}) {
    SCOPED_TRACE(c.rule.value_or("default"));
    // The rules "skip" and "ask" leave this file behind, so each turn unlinks it. After a rename
    // the unlink finds nothing, and its result is ignored.
    const std::string temp = temp_with("photo", "new");
    auto placed = place_output(temp, pipeline(c.rule), "photo", src, 3);
    if (!c.error.empty()) {
      ASSERT_FALSE(placed.has_value());
      EXPECT_EQ(placed.error(), c.error);
      ::unlink(temp.c_str());
      continue;
    }
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->path, dir_.path() + "/" + c.name);
    ::unlink(temp.c_str());
  }
  EXPECT_EQ(text_of("photo-velmora.jpeg"), "new");  // overwrite alone replaced it
  EXPECT_EQ(text_of("photo-velmora-1.jpeg"), "new");
  // The three are photo-velmora.jpeg and its numbers 1 and 2.
  EXPECT_EQ(folder_entries(dir_.path()).size(), 3u) << "a temporary file was left";

  // A volume with neither keeps the old text.
  platform::ScopedFileCalls neither(
      {.rename_new = [](const std::string&, const std::string&) -> std::expected<void, int> {
        return std::unexpected(EINVAL);
      }});
  const std::string temp = temp_with("photo", "x");
  auto refused = place_output(temp, pipeline("suffix"), "photo", src, 1);
  ASSERT_FALSE(refused.has_value());
  // The text carries EPERM from the refused link, not the EINVAL of the rename tried in its place.
  EXPECT_EQ(refused.error(), hard_links_required("Operation not permitted (os error 1)"));
}

TEST_F(PlacementTest, AnEarlierRunsUnrecordedOutputIsTakenOverOnlyWithTheSameBytes) {
  const std::string src = dir_.path() + "/photo.jpg";
  struct Case {
    const char* what;
    bool earlier;  // what the job's history says of the file under the name
    const char* standing;
    const char* name;
  };
  // A standing file is taken over only when the job's history allows it and the bytes match; each
  // of the last two cases breaks one of these conditions and gets number 1.
  for (const Case& c : std::vector<Case>{{"the same bytes", true, "new", "photo-velmora.jpeg"},
                                         {"other bytes", true, "old", "photo-velmora-1.jpeg"},
                                         {"recorded elsewhere", false, "new", "photo-velmora-1.jpeg"}}) {
    SCOPED_TRACE(c.what);
    velmora::testing::TempFolder fresh;
    Pipeline p = pipeline(std::nullopt);
    p.output = fresh.path();
    velmora::testing::write_file(fresh.path() + "/photo-velmora.jpeg", std::string(c.standing));
    JobOutputs job;
    std::vector<std::pair<std::string, std::string>> asked;
    // Records each question, so that the test can check what was asked as well as how the answer
    // was used.
    job.set_earlier_output([&](const std::string& source, const std::string& output) {
      asked.emplace_back(source, output);
      return c.earlier;
    });
    ScopedJobOutputs scoped(&job);
    auto temp = create_temp_file(fresh.path(), "photo");
    ASSERT_EQ(::write(temp->fd(), "new", 3), 3);
    auto placed = place_output(temp->path(), p, "photo", src, 3);
    ASSERT_TRUE(placed.has_value()) << placed.error();
    EXPECT_EQ(placed->path, fresh.path() + "/" + c.name);
    // Exactly one question is expected in every case, about the first name. Moving on to number 1
    // asks nothing more, since that name is free.
    EXPECT_EQ(
        asked,
        (std::vector<std::pair<std::string, std::string>>{{src, fresh.path() + "/photo-velmora.jpeg"}}));
    ASSERT_TRUE(remove_temp_file(*temp));
    // Taking over leaves the standing file alone in the folder; otherwise the new output lies
    // beside it.
    EXPECT_EQ(folder_entries(fresh.path()).size(), std::string(c.name) == "photo-velmora.jpeg" ? 1u : 2u);
  }
}

TEST_F(PlacementTest, ConcurrentExportsNeverShareAName) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<std::string> paths(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // All threads use one base name and one process id, so only the attempt number keeps their
      // temporary files apart.
      auto temp = create_temp_file(dir_.path(), "photo");
      const std::string content = std::to_string(i);
      (void)!::write(temp->fd(), content.data(), content.size());
      auto placed =
          place_output(temp->path(), pipeline("suffix"), "photo", "/nowhere/photo.jpg", content.size());
      ::unlink(temp->path().c_str());
      // A failed placement leaves the path empty, which the main thread reports after the joins.
      if (placed) paths[i] = placed->path;
    });
  }
  for (auto& t : threads) t.join();
  const auto names = folder_entries(dir_.path());
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_FALSE(paths[i].empty());
    // The path minus the folder and its slash is the name text_of wants. Finding the thread's own
    // number there proves that its path was not given to another thread as well.
    EXPECT_EQ(text_of(paths[i].substr(dir_.path().size() + 1)), std::to_string(i));
  }
}

TEST_F(PlacementTest, ATemporaryNameFreedByARenameIsLeftToItsNextFile) {
  // One export renames its temporary file over its output; another export of the process then
  // takes the freed name for its own temporary file before the first cleans up.
  auto first = create_temp_file(dir_.path(), "photo");
  ASSERT_TRUE(first.has_value());
  // The rename moves the file but leaves the first object's descriptor open and its stored path
  // unchanged, so that path is now free for others.
  ASSERT_EQ(::rename(first->path().c_str(), (dir_.path() + "/photo.jpeg").c_str()), 0);
  auto second = create_temp_file(dir_.path(), "photo");
  ASSERT_TRUE(second.has_value());
  // Both objects must hold the same path, or the removal below would not meet the case under test.
  ASSERT_EQ(second->path(), first->path());
  // Success is expected although nothing is removed: the name now holds another file than the one
  // behind the first descriptor.
  ASSERT_TRUE(remove_temp_file(*first));
  EXPECT_EQ(::access(second->path().c_str(), F_OK), 0) << "the second export's file was removed";
  ASSERT_TRUE(remove_temp_file(*second));
  EXPECT_EQ(::access(second->path().c_str(), F_OK), -1);
  EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::string>{"photo.jpeg"});
}

TEST_F(PlacementTest, ThreadsOfOneJobNeitherReplaceNorShareTheirOutputs) {
  constexpr int kThreads = 8;
  // Within one job every rule must give the eight threads eight separate files; even "overwrite"
  // may not replace an output of the same job.
  for (const char* rule : {"overwrite", "skip", "ask", "suffix"}) {
    SCOPED_TRACE(rule);
    const std::string folder = dir_.mkdir(rule);
    Pipeline p = pipeline(rule);
    p.output = folder;
    JobOutputs job;
    std::vector<std::thread> threads;
    std::vector<std::string> paths(kThreads), errors(kThreads);
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Each thread enters the scope itself, and all of them share the one job object.
        ScopedJobOutputs scope(&job);
        auto temp = create_temp_file(folder, "photo");
        const std::string content = std::to_string(i);
        (void)!::write(temp->fd(), content.data(), content.size());
        // A rename may free the temporary name while other threads are creating theirs.
        // remove_temp_file checks what the name holds, where a plain unlink could delete another
        // thread's file.
        auto placed = place_output(temp->path(), p, "photo", "/nowhere/photo.jpg", content.size());
        (void)remove_temp_file(*temp);
        if (placed) paths[i] = placed->path;
        if (!placed) errors[i] = placed.error();
      });
    }
    for (auto& t : threads) t.join();
    // No thread may fail, so "ask" must not report a conflict over a name that its own job has
    // taken.
    EXPECT_EQ(errors, std::vector<std::string>(kThreads));
    EXPECT_EQ(folder_entries(folder).size(), static_cast<std::size_t>(kThreads));
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_FALSE(paths[i].empty());
      // Only the fixture's folder is cut off, so the rest keeps the rule's folder, as in
      // "skip/photo-velmora.jpeg".
      EXPECT_EQ(text_of(paths[i].substr(dir_.path().size() + 1)), std::to_string(i));
      EXPECT_TRUE(job.output_stands(paths[i]));
    }
  }
}

TEST_F(PlacementTest, SourceTimesAreCopiedToTheNanosecond) {
  const std::string src = dir_.path() + "/src.jpg";
  velmora::testing::write_file(src, "s");
  // Element 0 is the access time and element 1 the write time. The values differ, so a swap would
  // show, and their last digits would be lost in a copy that kept only microseconds.
  const struct timespec times[2] = {{1000000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
  auto temp = create_temp_file(dir_.path(), "out");
  ASSERT_TRUE(copy_source_times(src, temp->fd()).has_value());
  struct stat st {};
  ASSERT_EQ(::fstat(temp->fd(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  // An unreadable source is quietly passed over.
  EXPECT_TRUE(copy_source_times(dir_.path() + "/missing.jpg", temp->fd()).has_value());
  // Failing to set them is an error.
  auto closed = copy_source_times(src, -1);
  ASSERT_FALSE(closed.has_value());
  // Descriptor -1 is never open, so setting the times fails while the source itself can be read.
  EXPECT_EQ(closed.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace velmora::engine
