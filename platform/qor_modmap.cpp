// Module image mappings, the executable-mapping directory and executable
// allocations.
#include "platform/qor_modmap.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/lasterr.h"
#include "platform/qor_file.h"

void (*qor_log)(int level, const char *format, ...) = nullptr;

namespace {

constexpr size_t kExecHeader = 32;
constexpr size_t kDirSize = 1024;
// Cannot write: "File" (here the folder) and "Reason".
constexpr u32 kWriteFailedEvent = 0x1510005E;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void set_errno_error(int err) { qor_lasterr_set(QOR_KIND_ERRNO, err); }

// An unlinked file "<dir>/<name>.XXXXXX"; -1 with the last error.
int unlinked_file(const char *dir, const char *name) {
  char path[kDirSize + 32];
  int len = snprintf(path, sizeof path, "%s/%s.XXXXXX", dir, name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof path) {
    set_errno_error(ENAMETOOLONG);
    return -1;
  }
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) {
    set_errno_error(errno);
    return -1;
  }
  unlink(path);
  return fd;
}

// Whether dir is a folder of root or of this process's own user: a folder
// another user owns could be made to hold what gets mapped executable.
bool owned_by_root_or_self(const char *dir) {
  struct stat st {};
  return stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid());
}

// Whether a page of a file in dir can be mapped executable.
bool allows_exec_mapping(const char *dir) {
  int fd = unlinked_file(dir, "modmaptest");
  if (fd < 0) return false;
  bool usable = false;
  if (ftruncate(fd, static_cast<off_t>(page_size())) == 0) {
    void *p = mmap(nullptr, page_size(), PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      munmap(p, page_size());
      usable = true;
    }
  }
  close(fd);
  return usable;
}

// The usable candidate folders in order of preference: a full folder gives
// way to the next one.
constexpr size_t kMaxDirs = 4;
struct ModmapDirs {
  size_t count = 0;
  char path[kMaxDirs][kDirSize] = {};
};

const ModmapDirs &modmap_dirs(const char *preferred);

// Forks since start: a region filled before the last fork may be running
// in a child, so its file is never written again.
std::atomic<u64> fork_count{0};
const int fork_counting = pthread_atfork(nullptr, [] { fork_count.fetch_add(1); }, nullptr);

// The region of the last filled mapping destroyed, kept for refilling.
std::atomic<qor_modmap *> spare{nullptr};

void release(qor_modmap *map) {
  if (munmap(map->base, map->total_size) != 0) abort();
  if (map->file >= 0) close(map->file);
  free(map);
}

bool refillable(const qor_modmap *map) {
  return map->file >= 0 && fork_counting == 0 && map->owner == getpid() &&
         map->forks == fork_count.load();
}

// Whether each present page of code and read-only data is still the file's:
// a page written through ptrace (a debugger's breakpoint) has become
// private and would keep its old bytes.
bool pages_from_file(const qor_modmap *map) {
  constexpr u64 kPresent = u64{1} << 63;
  constexpr u64 kFileOrShared = u64{1} << 61;
  const size_t page = page_size();
  const size_t pages = (map->code_size + map->rodata_size) / page;
  int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool from_file = true;
  u64 entries[512];
  for (size_t done = 0; from_file && done < pages;) {
    const size_t n = pages - done < 512 ? pages - done : 512;
    const off_t at =
        static_cast<off_t>((reinterpret_cast<uintptr_t>(map->base) / page + done) * sizeof(u64));
    if (pread(fd, entries, n * sizeof(u64), at) != static_cast<ssize_t>(n * sizeof(u64))) {
      from_file = false;
      break;
    }
    for (size_t i = 0; i < n; ++i) {
      if ((entries[i] & kPresent) && !(entries[i] & kFileOrShared)) from_file = false;
    }
    done += n;
  }
  close(fd);
  return from_file;
}

bool pwrite_all(int fd, const char *data, size_t len, off_t at) {
  while (len > 0) {
    const ssize_t n = pwrite(fd, data, len, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    at += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool pwrite_zeros(int fd, size_t len, off_t at) {
  static const char zeros[4096] = {};
  while (len > 0) {
    const size_t n = len < sizeof zeros ? len : sizeof zeros;
    if (!pwrite_all(fd, zeros, n, at)) return false;
    at += static_cast<off_t>(n);
    len -= n;
  }
  return true;
}

// Reserves the blocks of a file of size bytes, so that a full folder shows
// here and not as a failed write later; file systems without reservations
// report a full folder through the writes.
bool reserve_blocks(int fd, size_t size) {
  if (fallocate(fd, 0, 0, static_cast<off_t>(size)) == 0) return true;
  return errno == EOPNOTSUPP || errno == ENOSYS;
}

// Once per folder and process: a folder without room for module maps.
std::atomic<bool> full_reported[kMaxDirs] = {};

void report_full_folder(size_t index, const char *dir, int err) {
  if (full_reported[index].exchange(true)) return;
  const EventLogArg folder("File", dir);
  const EventLogArgErrno reason("Reason", err);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kWriteFailedEvent, &folder, &reason);
  set_errno_error(err);
}

// An unlinked file of size bytes starting with head, in the first candidate
// folder with room for it; -1 with the last error when none has.
int filled_file(const char *head, size_t head_len, size_t size) {
  const ModmapDirs &dirs = modmap_dirs(nullptr);
  if (dirs.count == 0) {
    qor_lasterr_set_code(QOR_E_NO_MODMAP_DIR);
    return -1;
  }
  for (size_t i = 0; i < dirs.count; ++i) {
    int fd = unlinked_file(dirs.path[i], "modmap");
    if (fd < 0) continue;
    errno = 0;
    if (reserve_blocks(fd, size) && pwrite_all(fd, head, head_len, 0) &&
        (head_len >= size || ftruncate(fd, static_cast<off_t>(size)) == 0))
      return fd;
    const int err = errno ? errno : EIO;
    set_errno_error(err);
    close(fd);
    report_full_folder(i, dirs.path[i], err);
  }
  return -1;
}

// Seals the code and read-only parts of anonymous pages in place: the
// fallback when no folder has room for a module-mapping file.
int seal_in_memory(qor_modmap *map) {
  auto *base = static_cast<char *>(map->base);
  if ((map->code_size && mprotect(base, map->code_size, PROT_READ | PROT_EXEC) != 0) ||
      (map->rodata_size && mprotect(base + map->code_size, map->rodata_size, PROT_READ) != 0)) {
    set_errno_error(errno);
    return -1;
  }
  __builtin___clear_cache(base, base + map->code_size);
  return 0;
}

// A new file holding head and zeros up to mapped bytes, mapped over the
// untouched code and read-only parts; with no room in any folder, the
// image is copied into the anonymous pages and sealed there.
int map_new_file(qor_modmap *map, const char *head, size_t head_len, size_t mapped) {
  auto *base = static_cast<char *>(map->base);
  int fd = filled_file(head, head_len, mapped);
  if (fd < 0) {
    memcpy(base, head, head_len);
    return seal_in_memory(map);
  }
  errno = 0;
  const bool failed =
      (map->code_size && mmap(base, map->code_size, PROT_READ | PROT_EXEC,
                              MAP_PRIVATE | MAP_FIXED, fd, 0) == MAP_FAILED) ||
      (map->rodata_size &&
       mmap(base + map->code_size, map->rodata_size, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd,
            static_cast<off_t>(map->code_size)) == MAP_FAILED);
  if (failed) {
    set_errno_error(errno ? errno : EIO);
    close(fd);
    return -1;
  }
  map->file = fd;
  map->owner = getpid();
  map->forks = fork_count.load();
  return 0;
}

ModmapDirs choose_dirs(const char *preferred) {
  ModmapDirs dirs;
  const char *candidates[kMaxDirs] = {getenv("MODMAPDIR"), preferred, "/tmp", getenv("HOME")};
  for (const char *dir : candidates) {
    if (!dir || !*dir || strlen(dir) >= kDirSize || !owned_by_root_or_self(dir) ||
        !allows_exec_mapping(dir))
      continue;
    bool seen = false;
    for (size_t i = 0; i < dirs.count; ++i) seen = seen || strcmp(dirs.path[i], dir) == 0;
    if (!seen) strcpy(dirs.path[dirs.count++], dir);
  }
  return dirs;
}

const ModmapDirs &modmap_dirs(const char *preferred) {
  static const ModmapDirs dirs = choose_dirs(preferred);
  return dirs;
}

}  // namespace

qor_modmap *qor_modmap_create(size_t code, size_t rodata, size_t data) {
  size_t page = page_size();
  if (code % page || rodata % page || data % page || code > SIZE_MAX - rodata ||
      code + rodata > SIZE_MAX - data) {
    set_errno_error(EINVAL);
    return nullptr;
  }
  size_t total = code + rodata + data;
  void *base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) {
    set_errno_error(errno);
    return nullptr;
  }
  auto *map = static_cast<qor_modmap *>(malloc(sizeof(qor_modmap)));
  if (!map) {
    munmap(base, total);
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  *map = {code, rodata, total, base, -1, 0, 0};
  if (qor_log) qor_log(2, "%s(0x%zx, 0x%zx, 0x%zx) = %p", last_filename, code, rodata, data, base);
  return map;
}

void *qor_modmap_base(qor_modmap *map) { return map->base; }

int qor_modmap_protect(qor_modmap *map) {
  auto *base = static_cast<char *>(map->base);
  if (map->code_size) {
    int fd = filled_file(base, map->code_size, map->code_size);
    // No folder has room: the image is sealed where it is.
    if (fd < 0) return seal_in_memory(map);
    // Mapping over the code part replaces it in one step.
    errno = 0;
    const bool mapped = mmap(base, map->code_size, PROT_READ | PROT_EXEC,
                             MAP_PRIVATE | MAP_FIXED, fd, 0) != MAP_FAILED;
    if (!mapped) set_errno_error(errno ? errno : EIO);
    close(fd);
    if (!mapped) return -1;
  }
  if (map->rodata_size && mprotect(base + map->code_size, map->rodata_size, PROT_READ) != 0) {
    set_errno_error(errno);
    return -1;
  }
  return 0;
}

qor_modmap *qor_modmap_reserve(size_t code, size_t rodata, size_t data) {
  qor_modmap *kept = spare.exchange(nullptr);
  if (kept) {
    if (kept->code_size == code && kept->rodata_size == rodata &&
        kept->total_size - code - rodata == data && refillable(kept) && pages_from_file(kept)) {
      return kept;
    }
    release(kept);
  }
  return qor_modmap_create(code, rodata, data);
}

int qor_modmap_fill(qor_modmap *map, const void *image, size_t len) {
  if (len > map->total_size) {
    set_errno_error(EINVAL);
    return -1;
  }
  auto *base = static_cast<char *>(map->base);
  const auto *bytes = static_cast<const char *>(image);
  const size_t mapped = map->code_size + map->rodata_size;
  const size_t head = len < mapped ? len : mapped;
  const bool refill = map->file >= 0;
  if (refill) {
    // The private pages still show the file, so they change with it.
    errno = 0;
    if (!pwrite_all(map->file, bytes, head, 0) ||
        !pwrite_zeros(map->file, mapped - head, static_cast<off_t>(head))) {
      set_errno_error(errno ? errno : EIO);
      return -1;
    }
    __builtin___clear_cache(base, base + mapped);
  } else if (mapped && map_new_file(map, bytes, head, mapped) != 0) {
    return -1;
  }
  const size_t tail = len - head;
  if (tail) memcpy(base + mapped, bytes + mapped, tail);
  if (refill) memset(base + mapped + tail, 0, map->total_size - mapped - tail);
  return 0;
}

void qor_modmap_destroy(qor_modmap *map) {
  if (!map) return;
  if (refillable(map)) {
    map = spare.exchange(map);
    if (!map) return;
  }
  release(map);
}

const char *qor_modmap_dir(const char *preferred) {
  const ModmapDirs &dirs = modmap_dirs(preferred);
  if (dirs.count == 0) {
    qor_lasterr_set_code(QOR_E_NO_MODMAP_DIR);
    return nullptr;
  }
  return dirs.path[0];
}

void *qor_exec_alloc(size_t size, u32 flags) {
  size_t page = page_size();
  if (size > SIZE_MAX - kExecHeader - page) {
    set_errno_error(ENOMEM);
    return nullptr;
  }
  size_t length = (size + kExecHeader + page - 1) / page * page;
  int prot = PROT_READ | PROT_WRITE | ((flags & 1) ? PROT_EXEC : 0);
  void *start = mmap(nullptr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) {
    set_errno_error(errno);
    return nullptr;
  }
  *static_cast<u64 *>(start) = length;
  return static_cast<char *>(start) + kExecHeader;
}

void qor_exec_free(void *address) {
  if (!address) return;
  void *start = static_cast<char *>(address) - kExecHeader;
  if (munmap(start, *static_cast<u64 *>(start)) != 0) set_errno_error(errno);
}

ssize_t qor_write_all(int fd, const void *data, size_t len) {
  auto *p = static_cast<const char *>(data);
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(len);
}
