/*
 * Puts a layer over SQLite's default VFS through which a database and its write-ahead log can be
 * read but not changed. Opening a connection registers the layer once, then names it in a URI, so
 * SQLite sends that connection's file calls here. The main database gets a wrapper object that
 * forwards reads and locks, refuses writes and keeps the log's index in memory. A log that does
 * not exist is played by a set of methods that act as an empty file. Other files go straight to
 * the system's VFS, journals and logs with read-only flags.
 */
#include "src/storage/read_only_opening.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace velmora::storage {
namespace {

constexpr const char* kVfsName = "velmora-read-only";

// The default VFS, stored in pAppData at registration. Forwarded calls must pass this pointer and
// not ours, since its functions expect their own object.
sqlite3_vfs* system_vfs(sqlite3_vfs* vfs) {
  return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// The database file: the system VFS's own file object lies in the bytes after this one and takes
// every call but writing (refused) and the log's index, which is kept here. A connection of its
// own alone uses that index, so its locks always succeed.
struct ReadOnlyFile {
  // Must stay the first member: SQLite knows the object only as a sqlite3_file*, and self() casts
  // that pointer back.
  sqlite3_file base;
  sqlite3_file* file;
  // Owned by this object. It is a raw pointer because SQLite supplies the memory and no
  // constructor or destructor runs on it; open_file creates the vector and close_file deletes it.
  std::vector<std::unique_ptr<char[]>>* regions;
};
// The size rounded up to the strictest alignment, so that the system's file object behind it is
// properly aligned. With 24 bytes and an alignment of 16, (24 + 15) / 16 * 16 gives 32.
constexpr int kHeaderSize = (sizeof(ReadOnlyFile) + alignof(std::max_align_t) - 1) /
                            alignof(std::max_align_t) * alignof(std::max_align_t);

ReadOnlyFile* self(sqlite3_file* f) {
  return reinterpret_cast<ReadOnlyFile*>(f);
}

sqlite3_file* inner(sqlite3_file* f) {
  return self(f)->file;
}

// The index goes first, then the system's file. The memory of both objects belongs to SQLite and
// is not freed here.
int close_file(sqlite3_file* f) {
  delete self(f)->regions;
  self(f)->regions = nullptr;
  return inner(f)->pMethods->xClose(inner(f));
}

int read_file(sqlite3_file* f, void* buffer, int size, sqlite3_int64 offset) {
  return inner(f)->pMethods->xRead(inner(f), buffer, size, offset);
}

int refuse_write(sqlite3_file*, const void*, int, sqlite3_int64) {
  return SQLITE_READONLY;
}

int refuse_truncate(sqlite3_file*, sqlite3_int64) {
  return SQLITE_READONLY;
}

// Writes are refused, so there is nothing to flush, and success lets SQLite go on.
int sync_nothing(sqlite3_file*, int) {
  return SQLITE_OK;
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  return inner(f)->pMethods->xFileSize(inner(f), size);
}

int lock(sqlite3_file* f, int level) {
  return inner(f)->pMethods->xLock(inner(f), level);
}

int unlock(sqlite3_file* f, int level) {
  return inner(f)->pMethods->xUnlock(inner(f), level);
}

int check_reserved_lock(sqlite3_file* f, int* reserved) {
  return inner(f)->pMethods->xCheckReservedLock(inner(f), reserved);
}

int file_control(sqlite3_file* f, int op, void* argument) {
  return inner(f)->pMethods->xFileControl(inner(f), op, argument);
}

int sector_size(sqlite3_file* f) {
  return inner(f)->pMethods->xSectorSize(inner(f));
}

int device_characteristics(sqlite3_file* f) {
  return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
}

// As the system's: a region not yet made is made only when `extend` asks for it.
int map_index(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  // SQLite keeps the addresses it is given. Growing the vector moves the owning pointers but not
  // the arrays, so regions handed out earlier stay valid.
  auto& regions = *self(f)->regions;
  *out = nullptr;
  const auto at = static_cast<std::size_t>(region);
  if (at >= regions.size() || !regions[at]) {
    // Success with a null pointer tells SQLite that the region does not exist yet, which is not an
    // error.
    if (extend == 0) return SQLITE_OK;
    // Asking for region 2 first makes three slots; 0 and 1 stay null until they are asked for
    // themselves.
    if (at >= regions.size()) regions.resize(at + 1);
    // The trailing () zeroes the memory, as SQLite expects of a new region. The nothrow form keeps
    // an exception from passing through SQLite's C code.
    regions[at].reset(new (std::nothrow) char[static_cast<std::size_t>(size)]());
    if (!regions[at]) return SQLITE_NOMEM;
  }
  *out = regions[at].get();
  return SQLITE_OK;
}

int lock_index(sqlite3_file*, int, int, int) {
  return SQLITE_OK;
}

// SQLite calls this to order its reads and writes of the index; the fence does so for both
// compiler and processor.
void index_barrier(sqlite3_file*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Frees the regions but keeps the vector, so the index can be mapped afresh before the file is
// closed. The delete flag is ignored because no file holds the index.
int unmap_index(sqlite3_file* f, int) {
  self(f)->regions->clear();
  return SQLITE_OK;
}

// Version 2 adds the four index methods to the basic ones. The entries are positional and must
// follow SQLite's declaration; the two nulls at the end are the memory-mapping methods of version
// 3, which SQLite does not call at this version.
constexpr sqlite3_io_methods kMethods = {
    2,
    close_file,
    read_file,
    refuse_write,
    refuse_truncate,
    sync_nothing,
    file_size,
    lock,
    unlock,
    check_reserved_lock,
    file_control,
    sector_size,
    device_characteristics,
    map_index,
    lock_index,
    index_barrier,
    unmap_index,
    nullptr,
    nullptr,
};

// A log that is not there reads as an empty one (SQLite's own opening would make it empty).
int close_nothing(sqlite3_file*) {
  return SQLITE_OK;
}

// SQLite requires the part of the buffer that could not be read to be zeroed when a read comes up
// short; here that is the whole buffer.
int read_nothing(sqlite3_file*, void* buffer, int size, sqlite3_int64) {
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  return SQLITE_IOERR_SHORT_READ;
}

int size_nothing(sqlite3_file*, sqlite3_int64* size) {
  *size = 0;
  return SQLITE_OK;
}

int lock_nothing(sqlite3_file*, int) {
  return SQLITE_OK;
}

int check_nothing(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}

// SQLite's answer for an operation a file does not know, after which it carries on with its own
// default.
int control_nothing(sqlite3_file*, int, void*) {
  return SQLITE_NOTFOUND;
}

int sector_nothing(sqlite3_file*) {
  return 4096;
}

int characteristics_nothing(sqlite3_file*) {
  return 0;
}

// Version 1 is enough, as SQLite asks for the index through the database file and not through the
// log. None of these functions looks at its file argument, so setting pMethods is all the opening
// such a log needs.
constexpr sqlite3_io_methods kMissingLog = {
    1,
    close_nothing,
    read_nothing,
    refuse_write,
    refuse_truncate,
    sync_nothing,
    size_nothing,
    lock_nothing,
    lock_nothing,
    check_nothing,
    control_nothing,
    sector_nothing,
    characteristics_nothing,
};

int open_file(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* system = system_vfs(vfs);
  const int beside = SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_SUPER_JOURNAL;
  const bool database = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  // Temporary files (sorting, an in-memory spill) are the connection's own, to be written.
  if (database || (flags & beside) != 0) {
    // For example READWRITE | CREATE | WAL becomes READONLY | WAL. Without CREATE the system's VFS
    // cannot make a log or journal that is not there.
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    int exists = 0;
    // Only a definite "not there" gets the empty log. If the check itself fails, the ordinary
    // opening below reports what is wrong.
    if (system->xAccess(system, name, SQLITE_ACCESS_EXISTS, &exists) == SQLITE_OK && exists == 0) {
      f->pMethods = &kMissingLog;
      if (out_flags != nullptr) *out_flags = flags;
      return SQLITE_OK;
    }
  }
  // These files are not wrapped: the system's object starts at `f` itself, and its own methods
  // serve it from then on.
  if (!database) return system->xOpen(system, name, f, flags, out_flags);
  ReadOnlyFile* file = self(f);
  // SQLite calls xClose after a failed opening if pMethods is set. It stays null until everything
  // has succeeded, so the failure paths below clean up themselves.
  file->base.pMethods = nullptr;
  file->file = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kHeaderSize);
  file->file->pMethods = nullptr;
  file->regions = nullptr;
  const int rc = system->xOpen(system, name, file->file, flags, out_flags);
  if (rc != SQLITE_OK) {
    // A VFS may set pMethods even when its opening fails, and the file must then be closed all the
    // same.
    if (file->file->pMethods != nullptr) file->file->pMethods->xClose(file->file);
    return rc;
  }
  file->regions = new (std::nothrow) std::vector<std::unique_ptr<char[]>>();
  if (file->regions == nullptr) {
    file->file->pMethods->xClose(file->file);
    return SQLITE_NOMEM;
  }
  file->base.pMethods = &kMethods;
  return SQLITE_OK;
}

// Nothing is deleted, not even a log that SQLite takes for that of no database.
int refuse_delete(sqlite3_vfs*, const char*, int) {
  return SQLITE_IOERR_DELETE;
}

int access(sqlite3_vfs* vfs, const char* name, int flags, int* result) {
  return system_vfs(vfs)->xAccess(system_vfs(vfs), name, flags, result);
}

int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
  return system_vfs(vfs)->xFullPathname(system_vfs(vfs), name, size, out);
}

void* dl_open(sqlite3_vfs* vfs, const char* name) {
  return system_vfs(vfs)->xDlOpen(system_vfs(vfs), name);
}

void dl_error(sqlite3_vfs* vfs, int size, char* out) {
  system_vfs(vfs)->xDlError(system_vfs(vfs), size, out);
}

void (*dl_sym(sqlite3_vfs* vfs, void* library, const char* symbol))(void) {
  return system_vfs(vfs)->xDlSym(system_vfs(vfs), library, symbol);
}

void dl_close(sqlite3_vfs* vfs, void* library) {
  system_vfs(vfs)->xDlClose(system_vfs(vfs), library);
}

int randomness(sqlite3_vfs* vfs, int size, char* out) {
  return system_vfs(vfs)->xRandomness(system_vfs(vfs), size, out);
}

int sleep_for(sqlite3_vfs* vfs, int microseconds) {
  return system_vfs(vfs)->xSleep(system_vfs(vfs), microseconds);
}

int current_time(sqlite3_vfs* vfs, double* now) {
  return system_vfs(vfs)->xCurrentTime(system_vfs(vfs), now);
}

int last_error(sqlite3_vfs* vfs, int size, char* out) {
  return system_vfs(vfs)->xGetLastError(system_vfs(vfs), size, out);
}

int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* now) {
  return system_vfs(vfs)->xCurrentTimeInt64(system_vfs(vfs), now);
}

// The static's initializer runs once, even when several threads arrive together. If it fails, the
// result is not reported here; SQLite then finds no VFS of this name and the opening fails.
void register_vfs() {
  static const bool registered = [] {
    configure_sqlite();  // before SQLite starts, which finding a VFS does
    sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
    // Version 2 brings xCurrentTimeInt64, which current_time_int64 forwards to.
    if (system == nullptr || system->iVersion < 2) return false;
    // Static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    // SQLite allocates this many bytes for each file, which leaves room for the wrapper followed
    // by the system's object.
    vfs.szOsFile = kHeaderSize + system->szOsFile;
    vfs.mxPathname = system->mxPathname;
    vfs.zName = kVfsName;
    vfs.pAppData = system;
    vfs.xOpen = open_file;
    vfs.xDelete = refuse_delete;
    vfs.xAccess = access;
    vfs.xFullPathname = full_pathname;
    vfs.xDlOpen = dl_open;
    vfs.xDlError = dl_error;
    vfs.xDlSym = dl_sym;
    vfs.xDlClose = dl_close;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleep_for;
    vfs.xCurrentTime = current_time;
    vfs.xGetLastError = last_error;
    vfs.xCurrentTimeInt64 = current_time_int64;
    // The 0 keeps the system's VFS as the default, so connections that do not name this one are
    // unaffected.
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  (void)registered;
}

// SQLite's URI of the file: a name of any bytes, percent-encoded where they are not plain.
std::string uri_of(const std::string& path) {
  std::string uri = "file:";
  // Read as unsigned so that a byte above 127 prints as two digits, such as %C3, and fits `hex`
  // with its closing zero.
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '.' || c == '_' || c == '-' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      uri.append(hex);
    }
  }
  return uri + "?mode=ro&vfs=" + kVfsName;
}

}  // namespace

std::expected<Connection, std::string> open_read_only_through_log(const std::string& path) {
  register_vfs();
  // The URI flag is needed for the vfs parameter to be read at all. NOMUTEX leaves out the
  // connection's own lock, so two threads must not use it at once.
  VELMORA_TRY(auto db,
              open_connection(uri_of(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
  // A read-only connection never checkpoints; this one is not even to try at its close.
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return db;
}

}  // namespace velmora::storage
