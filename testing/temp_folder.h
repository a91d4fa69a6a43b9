#pragma once
// A fresh folder for one test under $TMPDIR (or /tmp), removed with everything in it at the end.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

class TempFolder {
 public:
  // Throws when the folder cannot be made, which fails the test that asked for it.
  TempFolder();
  // Gives the owner back every permission a test took away, then removes the tree.
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // `relative` below the folder; nothing is made.
  std::string path(std::string_view relative) const;
  // Writes the file, making its missing folders; its path. A failure fails the test.
  std::string write(std::string_view relative, std::string_view bytes) const;
  std::string write(std::string_view relative, const std::vector<std::uint8_t>& bytes) const;
  // Makes the folder and its missing parents; its path.
  std::string mkdir(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace velmora::testing
