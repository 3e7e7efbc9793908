// The companion's quarantine store: objects as files in the directories the
// host names for the thread's quarantine owner (quarantine.h).
#include "modules/scanner/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "modules/scanner/restore_target.h"
#include "platform/base64.h"
#include "platform/sha1.h"
#include "platform/sparse_copy.h"

namespace {

enum : uint32_t {
  kHostQuarantineChanged = 808,
  kHostQuarantineDirs = 2011,
  kStreamOpen = 202,
  kStreamClose = 203,
  kStreamWrite = 205,
  kModeWriteNew = 0x20 | 0x80,
  kAlreadyOpen = 9005,
  kCannotOpen = 7003,
  kReadFailed = 7004,
  kWriteFailed = 7005,
  kTooSmall = 7009,
  kBadArgument = 7010,
  kOwnDirs = 0,
  kAllDirs = 1,
  kAnswerHeader = 16,
  kAnswerInline = 0,
  kAnswerFile = 1,
  kAnswerEncodedFile = 2,
};

constexpr uint32_t kMagic = 0x31515254;  // "TRQ1"
constexpr size_t kHeaderSize = 48;
constexpr size_t kRecordSize = 48;
constexpr size_t kMaxTextUnits = 4096;
constexpr size_t kMaxDirUnits = 1u << 20;
constexpr size_t kBlock = 64 * 1024;
constexpr char kSuffix[] = ".qobj";
constexpr size_t kMaxRequest = 64 * 1024;
constexpr char kAnswerFileName[] = "getinfo-XXXXXX";
// The header's second value keeps the file's permission bits (without the
// set-id bits) and, in its high half, its owner; objects stored before
// this was kept have 0 and come back as mode 0600.
constexpr uint64_t kAttributesStored = 1u << 31;
constexpr uint64_t kKeptModeBits = 01777;

// Store changes run one at a time; the files keep the state.
std::mutex store_lock;

template <typename T>
T arg(__builtin_ms_va_list &args) {
  return __builtin_va_arg(args, T);
}

std::u16string wide(const uint16_t *text, size_t max = kMaxTextUnits) {
  std::u16string out;
  if (!text) return out;
  for (size_t i = 0; i < max && text[i]; ++i) out.push_back(static_cast<char16_t>(text[i]));
  return out;
}

void put_utf8(uint32_t c, std::string *out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// File names are UTF-8; a lone surrogate becomes U+FFFD.
std::string narrow(const std::u16string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    put_utf8(c, &out);
  }
  return out;
}

struct Header {
  uint32_t magic;
  uint32_t name_units;
  uint32_t origin_units;
  uint32_t text_units;
  uint64_t id;
  uint64_t time;
  uint64_t size;
  uint64_t value2;
};
static_assert(sizeof(Header) == kHeaderSize, "the header is written as it is laid out");

struct StoredObject {
  Header header;
  std::u16string name, origin, text;
  std::string file;  // its path in the store
};

// A directory the host named: where objects go and whose they are.
struct StoreDir {
  std::string path;       // ends with '/'
  std::u16string units;  // the same as the host gave it
};

// The directories of the thread's owner (which: kOwnDirs or kAllDirs);
// an owner may have none yet, which is an empty quarantine.
bool store_dirs(HostCallback host, uint32_t which, std::vector<StoreDir> *out) {
  uint64_t units = 0;
  uint32_t rc = host(kHostQuarantineDirs, which, nullptr, &units);
  if (rc != 0 && rc != kTooSmall) return false;
  if (units == 0 || units > kMaxDirUnits) return false;
  std::vector<uint16_t> list(units + 1, 0);
  rc = host(kHostQuarantineDirs, which, list.data(), &units);
  if (rc != 0 || units >= list.size()) return false;
  // Pairs (path, owner name) up to an empty path.
  for (size_t at = 0; at < units && list[at];) {
    std::u16string path = wide(&list[at], units - at);
    at += path.size() + 1;
    std::u16string owner = at < units ? wide(&list[at], units - at) : std::u16string();
    at += owner.size() + 1;
    std::string dir = narrow(path);
    if (dir.back() != '/') dir.push_back('/');
    out->push_back({dir, path});
  }
  return true;
}

// Makes the directory and missing parents, each new one of mode 0700. A
// path with a "." or ".." component could make folders beside the store:
// none is made for it.
bool make_dir(const std::string &path) {
  if (("/" + path + "/").find("/./") != std::string::npos ||
      ("/" + path + "/").find("/../") != std::string::npos)
    return false;
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool read_all(int fd, void *data, size_t length) {
  auto *at = static_cast<char *>(data);
  while (length) {
    const ssize_t n = read(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool write_all(int fd, const void *data, size_t length) {
  auto *at = static_cast<const char *>(data);
  while (length) {
    const ssize_t n = write(fd, at, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool read_text(int fd, uint32_t units, std::u16string *out) {
  if (units > kMaxTextUnits) return false;
  out->resize(units);
  return read_all(fd, &(*out)[0], units * 2);
}

// Reads a stored object's header and texts; fd stays at its bytes.
bool read_object(int fd, StoredObject *object) {
  Header &h = object->header;
  return read_all(fd, &h, sizeof h) && h.magic == kMagic && read_text(fd, h.name_units, &object->name) &&
         read_text(fd, h.origin_units, &object->origin) && read_text(fd, h.text_units, &object->text);
}

bool load(const std::string &file, StoredObject *object) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = read_object(fd, object);
  close(fd);
  object->file = file;
  return ok;
}

std::string object_file(const std::string &dir, uint64_t id) {
  char name[32];
  snprintf(name, sizeof name, "%016" PRIx64 "%s", id, kSuffix);
  return dir + name;
}

// Every object of the directories, oldest first.
std::vector<StoredObject> objects_in(const std::vector<StoreDir> &dirs) {
  std::vector<StoredObject> all;
  for (const StoreDir &dir : dirs) {
    DIR *d = opendir(dir.path.c_str());
    if (!d) continue;
    while (const dirent *e = readdir(d)) {
      const size_t n = strlen(e->d_name);
      if (n != 16 + sizeof kSuffix - 1 || strcmp(e->d_name + 16, kSuffix) != 0) continue;
      StoredObject object;
      if (load(dir.path + e->d_name, &object)) all.push_back(std::move(object));
    }
    closedir(d);
  }
  std::sort(all.begin(), all.end(), [](const StoredObject &a, const StoredObject &b) {
    return a.header.time != b.header.time ? a.header.time < b.header.time
                                          : a.header.id < b.header.id;
  });
  return all;
}

uint32_t find(HostCallback host, uint64_t id, const uint16_t *dir, StoredObject *out) {
  std::vector<StoreDir> dirs;
  if (dir) {
    std::string path = narrow(wide(dir));
    if (path.empty()) return kBadArgument;
    if (path.back() != '/') path.push_back('/');
    dirs.push_back({path, std::u16string()});
  } else if (!store_dirs(host, kAllDirs, &dirs)) {
    return kCannotOpen;
  }
  for (const StoreDir &d : dirs) {
    if (load(object_file(d.path, id), out) && out->header.id == id) return 0;
  }
  return SCANNER_QUARANTINE_NOT_FOUND;
}

uint64_t id_of(uint32_t low, uint32_t high) { return (uint64_t{high} << 32) | low; }

uint64_t fresh_id() {
  uint64_t id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != sizeof id) id = static_cast<uint64_t>(time(nullptr));
    id &= 0x7FFFFFFFFFFFFFFFull;
  }
  return id;
}

// Syncs a folder after a name in it changed; a file system that cannot
// sync a folder (EINVAL) keeps its names by its own rules.
bool folder_synced(int dir) { return fsync(dir) == 0 || errno == EINVAL; }

// Writes header, texts and the bytes of source (a descriptor, or none)
// from offset from on into file through a temporary file of mode 0600,
// then syncs the folder, so that an answered write stands after a crash.
// The folder is held shared for the write: the start's sweep of cut writes
// passes over a folder a writer holds. The source is read with pread: a
// passed descriptor's position is its owner's.
uint32_t write_object(const std::string &file, const StoredObject &object, int source,
                      off_t from, const std::string &bytes) {
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return kCannotOpen;
  flock(dir, LOCK_SH);
  const std::string temporary = file + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    close(dir);
    return kCannotOpen;
  }
  bool ok = write_all(fd, &object.header, sizeof object.header) &&
            write_all(fd, object.name.data(), object.name.size() * 2) &&
            write_all(fd, object.origin.data(), object.origin.size() * 2) &&
            write_all(fd, object.text.data(), object.text.size() * 2) &&
            write_all(fd, bytes.data(), bytes.size());
  if (ok && source >= 0) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    ok = at >= 0 && sparse_copy(source, from, fd, at).failure == SparseCopyFailure::kNone;
  }
  ok = fsync(fd) == 0 && ok;
  close(fd);
  if (!ok || rename(temporary.c_str(), file.c_str()) != 0) {
    unlink(temporary.c_str());
    close(dir);
    return kWriteFailed;
  }
  const bool synced = folder_synced(dir);
  close(dir);
  return synced ? 0u : uint32_t{kWriteFailed};
}

// The stored bytes of object, from an open descriptor positioned at them.
int open_bytes(const StoredObject &object) {
  const int fd = open(object.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  StoredObject again;
  if (!read_object(fd, &again)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The descriptor the host passes as "/dev/fd/<n>"; -1 for any other path.
int passed_descriptor(const std::string &path) {
  static const char kPrefix[] = "/dev/fd/";
  const size_t prefix = sizeof kPrefix - 1;
  if (path.compare(0, prefix, kPrefix) != 0 || path.size() == prefix ||
      path.size() > prefix + 9) {
    return -1;
  }
  int fd = 0;
  for (size_t at = prefix; at < path.size(); ++at) {
    if (path[at] < '0' || path[at] > '9') return -1;
    fd = fd * 10 + (path[at] - '0');
  }
  return fd;
}

// Whether the passed descriptor was opened for the access (O_RDONLY or
// O_WRONLY): a path-only one (O_PATH) was opened without any check of the
// file's permissions and serves nothing.
bool opened_for(int fd, int access) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && !(flags & O_PATH) &&
         ((flags & O_ACCMODE) == O_RDWR || (flags & O_ACCMODE) == access);
}

// The file to add: a passed descriptor is used as itself, never reopened
// through a name, which would check the store's rights instead of the
// caller's; -1 when it cannot be read.
int open_source(const std::string &path) {
  const int passed = passed_descriptor(path);
  if (passed < 0) return open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (!opened_for(passed, O_RDONLY)) return -1;
  return fcntl(passed, F_DUPFD_CLOEXEC, 0);
}

uint32_t add(HostCallback host, const uint16_t *path, const uint16_t *name, const uint16_t *text) {
  const std::u16string source_path = wide(path);
  if (source_path.empty()) return kBadArgument;
  std::vector<StoreDir> dirs;
  if (!store_dirs(host, kOwnDirs, &dirs) || dirs.empty() || !make_dir(dirs.front().path)) {
    return kCannotOpen;
  }
  const int source = open_source(narrow(source_path));
  if (source < 0) return kCannotOpen;
  struct stat st;
  if (fstat(source, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(source);
    return kCannotOpen;
  }
  StoredObject object;
  object.name = name && name[0] ? wide(name) : source_path;
  object.origin = source_path;
  object.text = wide(text);
  object.header = {kMagic,
                   static_cast<uint32_t>(object.name.size()),
                   static_cast<uint32_t>(object.origin.size()),
                   static_cast<uint32_t>(object.text.size()),
                   fresh_id(),
                   static_cast<uint64_t>(time(nullptr)),
                   static_cast<uint64_t>(st.st_size),
                   kAttributesStored | (st.st_mode & kKeptModeBits) |
                       (uint64_t{st.st_uid} << 32)};
  std::string file = object_file(dirs.front().path, object.header.id);
  const uint32_t rc = write_object(file, object, source, 0, std::string());
  close(source);
  // An add that failed keeps nothing, not even an object renamed into a
  // folder that could not be synced: its id is new, the file only ours.
  if (rc != 0) unlink(file.c_str());
  return rc;
}

// Copies the object's bytes into out from its start.
uint32_t copy_bytes(const StoredObject &object, int out) {
  const int in = open_bytes(object);
  if (in < 0) return kReadFailed;
  std::vector<char> block(kBlock);
  bool ok = true;
  off_t offset = 0;
  for (ssize_t n; ok && (n = read(in, block.data(), block.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = pwrite(out, block.data() + done, static_cast<size_t>(n - done), offset);
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      if (ok) {
        done += w;
        offset += w;
      }
    }
  }
  close(in);
  return ok ? 0u : uint32_t{kWriteFailed};
}

// Gives a restored file the owner and permission bits it had when it was
// added; a set-id bit never comes back. An owner the store may not give
// the file to leaves it the restoring process's.
uint32_t put_attributes(const StoredObject &object, int out) {
  const uint64_t kept = object.header.value2;
  if (!(kept & kAttributesStored)) return 0;
  const uid_t owner = static_cast<uid_t>(kept >> 32);
  gid_t group = static_cast<gid_t>(-1);
  passwd entry, *found = nullptr;
  std::vector<char> area(16384);
  if (getpwuid_r(owner, &entry, area.data(), area.size(), &found) == 0 && found) {
    group = found->pw_gid;
  }
  if (fchown(out, owner, group) != 0 && errno != EPERM) return kWriteFailed;
  return fchmod(out, static_cast<mode_t>(kept & kKeptModeBits)) == 0 ? 0u
                                                                     : uint32_t{kWriteFailed};
}

// Creates leaf inside dir and writes the object into it; a file that was
// not written whole is removed again.
uint32_t restore_into(const StoredObject &object, int dir, const std::string &leaf) {
  int out = -1;
  uint32_t rc = restore_create(dir, leaf, &out);
  if (rc) return rc;
  rc = copy_bytes(object, out);
  if (rc == 0) rc = put_attributes(object, out);
  // A restore answers success once the file and its name are on disk: a
  // restore with delete removes the stored object next.
  if (rc == 0 && fsync(out) != 0) rc = kWriteFailed;
  struct stat created;
  const bool known = fstat(out, &created) == 0;
  if (close(out) != 0 && rc == 0) rc = kWriteFailed;
  if (rc == 0 && !folder_synced(dir)) rc = kWriteFailed;
  struct stat now;
  // Only the file this restore made goes, not one put in its place since.
  if (rc && known && fstatat(dir, leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      now.st_dev == created.st_dev && now.st_ino == created.st_ino) {
    unlinkat(dir, leaf.c_str(), 0);
  }
  return rc;
}

// Into a passed descriptor: a file the host opened for writing is
// rewritten from its start; in a directory the object is created new. A
// name needs a directory: onto a file it would be dropped.
uint32_t restore_to_descriptor(const StoredObject &object, int fd, const std::string *name) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (fcntl(fd, F_GETFL) & O_PATH)) return kCannotOpen;
  if (S_ISDIR(st.st_mode)) return name ? restore_into(object, fd, *name) : kCannotOpen;
  if (name) return kBadArgument;
  if (!S_ISREG(st.st_mode) || !opened_for(fd, O_WRONLY) || ftruncate(fd, 0) != 0) {
    return kCannotOpen;
  }
  const uint32_t rc = copy_bytes(object, fd);
  return rc == 0 && fsync(fd) != 0 ? uint32_t{kWriteFailed} : rc;
}

uint32_t restore(HostCallback host, uint64_t id, const uint16_t *target, const uint16_t *name) {
  const std::string path = narrow(wide(target));
  if (path.empty()) return kBadArgument;
  const std::string leaf = name ? narrow(wide(name)) : std::string();
  if (name && (leaf.empty() || leaf.find('/') != std::string::npos || leaf == "." ||
               leaf == "..")) {
    return kBadArgument;
  }
  StoredObject object;
  uint32_t rc = find(host, id, nullptr, &object);
  if (rc) return rc;
  const int passed = passed_descriptor(path);
  if (passed >= 0) return restore_to_descriptor(object, passed, name ? &leaf : nullptr);
  int dir = -1;
  std::string file = leaf;
  rc = name ? restore_open_directory(path, &dir) : restore_open_parent(path, &dir, &file);
  if (rc) return rc;
  rc = restore_into(object, dir, file);
  close(dir);
  return rc;
}

uint32_t set_text(HostCallback host, uint64_t id, const uint16_t *text) {
  StoredObject object;
  uint32_t rc = find(host, id, nullptr, &object);
  if (rc) return rc;
  const int in = open_bytes(object);
  if (in < 0) return kReadFailed;
  object.text = wide(text);
  object.header.text_units = static_cast<uint32_t>(object.text.size());
  rc = write_object(object.file, object, in, lseek(in, 0, SEEK_CUR), std::string());
  close(in);
  return rc;
}

uint32_t remove_object(HostCallback host, uint64_t id) {
  StoredObject object;
  const uint32_t rc = find(host, id, nullptr, &object);
  if (rc) return rc;
  return unlink(object.file.c_str()) == 0 ? 0u : uint32_t{kWriteFailed};
}

uint32_t read_into(HostCallback host, uint64_t id, void *stream, const uint16_t *dir) {
  if (!stream) return kBadArgument;
  StoredObject object;
  uint32_t rc = find(host, id, dir, &object);
  if (rc) return rc;
  const int in = open_bytes(object);
  if (in < 0) return kReadFailed;
  const uint32_t opened = host(kStreamOpen, stream, uint32_t{kModeWriteNew});
  if (opened != 0 && opened != kAlreadyOpen) {
    close(in);
    return opened;
  }
  std::vector<char> block(kBlock);
  int64_t offset = 0;
  for (ssize_t n; rc == 0 && (n = read(in, block.data(), block.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = kReadFailed;
      break;
    }
    uint64_t done = 0;
    rc = host(kStreamWrite, stream, offset, static_cast<uint64_t>(n),
              static_cast<const void *>(block.data()), &done);
    if (rc == 0 && done != static_cast<uint64_t>(n)) rc = kWriteFailed;
    offset += n;
  }
  close(in);
  if (opened == 0) host(kStreamClose, stream);
  return rc;
}

void put_u32(std::string *out, size_t at, uint32_t v) { memcpy(&(*out)[at], &v, sizeof v); }
void put_u64(std::string *out, size_t at, uint64_t v) { memcpy(&(*out)[at], &v, sizeof v); }

// Appends a UTF-16 text with its NUL and answers its offset (0 for none).
uint32_t put_text(std::string *out, const std::u16string &text) {
  if (text.empty()) return 0;
  const uint32_t at = static_cast<uint32_t>(out->size());
  out->append(reinterpret_cast<const char *>(text.data()), text.size() * 2);
  out->append(2, '\0');
  return at;
}

// Records back to back, each with its texts after its fields, then a 0 word.
std::string listing(const std::vector<StoredObject> &objects) {
  std::string out;
  for (const StoredObject &o : objects) {
    const size_t start = out.size();
    out.append(kRecordSize, '\0');
    const uint32_t name = put_text(&out, o.name);
    const uint32_t third = put_text(&out, o.text);
    const uint32_t second = put_text(&out, o.origin);
    put_u32(&out, start, static_cast<uint32_t>(out.size() - start));
    put_u64(&out, start + 4, o.header.id);
    put_u32(&out, start + 12, name);
    put_u32(&out, start + 16, third);
    put_u32(&out, start + 20, second);
    put_u64(&out, start + 24, o.header.size);
    put_u64(&out, start + 32, o.header.time);
    put_u64(&out, start + 40, o.header.value2);
  }
  out.append(4, '\0');
  return out;
}

uint32_t list(HostCallback host, void *buffer, uint32_t *size) {
  if (!size) return kBadArgument;
  std::vector<StoreDir> dirs;
  if (!store_dirs(host, kAllDirs, &dirs)) return kCannotOpen;
  const std::string answer = listing(objects_in(dirs));
  if (!buffer || *size < answer.size()) {
    *size = static_cast<uint32_t>(answer.size());
    return kTooSmall;
  }
  memcpy(buffer, answer.data(), answer.size());
  return 0;
}

uint32_t figure(HostCallback host, int32_t *out) {
  if (!out) return kBadArgument;
  std::vector<StoreDir> dirs;
  if (!store_dirs(host, kOwnDirs, &dirs)) return kCannotOpen;
  *out = static_cast<int32_t>(objects_in(dirs).size());
  return 0;
}

uint32_t query(HostCallback host, uint16_t *out, uint32_t units) {
  if (!out || units == 0) return kBadArgument;
  std::vector<StoreDir> dirs;
  if (!store_dirs(host, kOwnDirs, &dirs) || dirs.empty()) return kCannotOpen;
  const std::u16string &dir = dirs.front().units;
  if (dir.size() >= units) return kTooSmall;
  memcpy(out, dir.data(), dir.size() * 2);
  out[dir.size()] = 0;
  return 0;
}

// The base64 of the SHA-1 of the object's bytes; empty when unreadable.
std::string digest_text(const StoredObject &object) {
  const int in = open_bytes(object);
  if (in < 0) return std::string();
  sha1_context digest;
  sha1_init(&digest);
  std::vector<char> block(kBlock);
  bool ok = true;
  for (ssize_t n; ok && (n = read(in, block.data(), block.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) sha1_update(&digest, block.data(), static_cast<size_t>(n));
  }
  close(in);
  sha1_final(&digest);
  char text[4 * ((SHA1_DIGEST_SIZE + 2) / 3) + 2];
  size_t length = 0;
  if (!ok || !Base64Encode(sha1_result(&digest), SHA1_DIGEST_SIZE, text, sizeof text, &length)) {
    return std::string();
  }
  return text;
}

// An attribute value: markup characters escaped, control characters shown
// as '?'.
void put_attribute(const std::string &text, std::string *out) {
  for (char c : text) {
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      default: out->push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    }
  }
}

std::string getinfo_text(const std::vector<StoredObject> &objects) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZORV><VELTRA_REQUEST><ZAL><QUARANTINE>"
      "<COMMAND ID=\"GETINFO\">";
  for (const StoredObject &o : objects) {
    const std::string hash = digest_text(o);
    if (hash.empty()) continue;
    char fields[128];
    snprintf(fields, sizeof fields,
             "<FILE HASH=\"%s\" SIZE=\"%" PRIX64 "\" UID=\"%" PRIX64 "\" NAME=\"", hash.c_str(),
             o.header.size, o.header.id);
    out += fields;
    put_attribute(narrow(o.name), &out);
    out += "\" />";
  }
  out += "</COMMAND></QUARANTINE></ZAL></VELTRA_REQUEST></ZORV>";
  return out;
}

void put_answer_header(uint8_t *answer, uint32_t length, uint32_t kind) {
  const uint32_t header[4] = {kAnswerHeader, length, kind, kAnswerHeader};
  memcpy(answer, header, sizeof header);
}

// Writes text into a new answer file in the owner's first directory and
// names it behind the header.
uint32_t answer_through_file(HostCallback host, const std::string &text, uint32_t kind,
                             uint8_t *answer, uint64_t size) {
  std::vector<StoreDir> dirs;
  if (!store_dirs(host, kOwnDirs, &dirs) || dirs.empty() || !make_dir(dirs.front().path)) {
    return kCannotOpen;
  }
  std::string path = dirs.front().path + kAnswerFileName;
  const int fd = mkstemp(&path[0]);
  if (fd < 0) return kCannotOpen;
  const bool written = write_all(fd, text.data(), text.size());
  if (close(fd) != 0 || !written) {
    unlink(path.c_str());
    return kWriteFailed;
  }
  std::u16string name = dirs.front().units;
  if (name.empty() || name.back() != u'/') name.push_back(u'/');
  for (size_t at = path.size() - (sizeof kAnswerFileName - 1); at < path.size(); ++at) {
    name.push_back(static_cast<char16_t>(path[at]));
  }
  const uint64_t bytes = (name.size() + 1) * 2;
  if (size < kAnswerHeader + bytes) {
    unlink(path.c_str());
    return kTooSmall;
  }
  put_answer_header(answer, static_cast<uint32_t>(bytes), kind);
  memcpy(answer + kAnswerHeader, name.c_str(), bytes);
  return 0;
}

uint32_t info(HostCallback host, const char *request, uint64_t length, void *answer,
              uint64_t size) {
  if (!request || !answer || length > kMaxRequest || size < kAnswerHeader) return kBadArgument;
  const std::string text(request, length);
  if (text.find("ID=\"GETINFO\"") == std::string::npos) return kBadArgument;
  std::vector<StoreDir> dirs;
  if (!store_dirs(host, kAllDirs, &dirs)) return kCannotOpen;
  const std::string xml = getinfo_text(objects_in(dirs));
  auto *out = static_cast<uint8_t *>(answer);
  if (size - kAnswerHeader > xml.size()) {
    put_answer_header(out, static_cast<uint32_t>(xml.size()), kAnswerInline);
    memcpy(out + kAnswerHeader, xml.c_str(), xml.size() + 1);
    return 0;
  }
  const bool for_machine = text.find("UUID=\"") != std::string::npos;
  return answer_through_file(host, xml, for_machine ? kAnswerEncodedFile : kAnswerFile, out, size);
}

}  // namespace

bool scanner_is_quarantine_operation(uint32_t code) {
  switch (code) {
    case SCANNER_OP_QUARANTINE_QUERY:
    case SCANNER_OP_QUARANTINE_RESTORE:
    case SCANNER_OP_QUARANTINE_DELETE:
    case SCANNER_OP_QUARANTINE_TEXT:
    case SCANNER_OP_QUARANTINE_LIST:
    case SCANNER_OP_QUARANTINE_ADD:
    case SCANNER_OP_QUARANTINE_FIGURE:
    case SCANNER_OP_QUARANTINE_INFO:
    case SCANNER_OP_QUARANTINE_RESTORE_TO:
    case SCANNER_OP_QUARANTINE_READ:
      return true;
    default:
      return false;
  }
}

namespace {

uint32_t operation(uint32_t code, __builtin_ms_va_list args, HostCallback host) {
  std::lock_guard<std::mutex> hold(store_lock);
  switch (code) {
    case SCANNER_OP_QUARANTINE_LIST: {
      void *buffer = arg<void *>(args);
      return list(host, buffer, arg<uint32_t *>(args));
    }
    case SCANNER_OP_QUARANTINE_ADD: {
      auto path = arg<const uint16_t *>(args);
      (void)arg<void *>(args);
      auto name = arg<const uint16_t *>(args);
      (void)arg<uint32_t>(args);
      return add(host, path, name, arg<const uint16_t *>(args));
    }
    case SCANNER_OP_QUARANTINE_RESTORE:
    case SCANNER_OP_QUARANTINE_RESTORE_TO: {
      const uint32_t low = arg<uint32_t>(args);
      const uint32_t high = arg<uint32_t>(args);
      auto target = arg<const uint16_t *>(args);
      auto name = code == SCANNER_OP_QUARANTINE_RESTORE_TO ? arg<const uint16_t *>(args) : nullptr;
      if (code == SCANNER_OP_QUARANTINE_RESTORE_TO && !name) return kBadArgument;
      return restore(host, id_of(low, high), target, name);
    }
    case SCANNER_OP_QUARANTINE_TEXT: {
      const uint32_t low = arg<uint32_t>(args);
      const uint32_t high = arg<uint32_t>(args);
      return set_text(host, id_of(low, high), arg<const uint16_t *>(args));
    }
    case SCANNER_OP_QUARANTINE_DELETE: {
      const uint32_t low = arg<uint32_t>(args);
      return remove_object(host, id_of(low, arg<uint32_t>(args)));
    }
    case SCANNER_OP_QUARANTINE_READ: {
      const uint32_t low = arg<uint32_t>(args);
      const uint32_t high = arg<uint32_t>(args);
      void *stream = arg<void *>(args);
      return read_into(host, id_of(low, high), stream, arg<const uint16_t *>(args));
    }
    case SCANNER_OP_QUARANTINE_FIGURE:
      return figure(host, arg<int32_t *>(args));
    case SCANNER_OP_QUARANTINE_INFO: {
      auto request = arg<const char *>(args);
      const uint64_t length = arg<uint64_t>(args);
      void *answer = arg<void *>(args);
      return info(host, request, length, answer, arg<uint64_t>(args));
    }
    case SCANNER_OP_QUARANTINE_QUERY: {
      auto out = arg<uint16_t *>(args);
      return query(host, out, arg<uint32_t>(args));
    }
    default:
      return 7000;
  }
}

}  // namespace

uint32_t scanner_quarantine_operation(uint32_t code, __builtin_ms_va_list args, HostCallback host) {
  if (!host) return kBadArgument;
  const uint32_t rc = operation(code, args, host);
  // The host hears of a change once the store is free again: it may list it.
  const bool changes = code == SCANNER_OP_QUARANTINE_ADD || code == SCANNER_OP_QUARANTINE_DELETE ||
                       code == SCANNER_OP_QUARANTINE_TEXT;
  if (rc == 0 && changes) host(kHostQuarantineChanged);
  return rc;
}
