#include "core/platform/source_mark.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <cstdint>

namespace velmora::platform {
namespace {

// File systems whose inode numbers are made up at each mount (FAT and exFAT memory cards, FUSE
// and SMB mounts that may number files themselves): the same file comes back under another one.
bool keeps_inodes(const std::string& path) {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) return false;
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011bab0:  // exFAT
    case 0x65735546:  // FUSE
    case 0xff534d42:  // SMB
    case 0xfe534d42:  // SMB2
    case 0x517b:      // SMB1
      return false;
    default: return true;
  }
}

}  // namespace

std::optional<std::string> source_mark(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // The device number is left out: a card or a disk plugged in again may get another one.
  const auto inode = keeps_inodes(path) ? static_cast<std::uint64_t>(info.st_ino) : std::uint64_t{0};
  return std::to_string(info.st_size) + " " + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(inode);
}

}  // namespace velmora::platform
