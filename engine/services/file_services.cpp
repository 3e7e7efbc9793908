// File services: the module's UTF-16 names converted, one file-layer call,
// its failure mapped from the thread's last error. Outputs are written only
// on success. A name the engine hands over is used only where no other user
// can change what it leads to (dirfd_path_root_only); its temporary names
// are made in a folder of this process's user alone.
#include "engine/services/file_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/services/module_text.h"
#include "engine/services/service_result.h"
#include "platform/dirfd/dirfd_ops.h"
#include "platform/lasterr.h"
#include "platform/qor_time.h"

u32 svc_mapped_lasterr() { return static_cast<u32>(qor_errcode_to_result(qor_lasterr_code())); }

namespace engine_service {
namespace {

constexpr size_t kNameBytes = 4096;
constexpr size_t kAgeNameBytes = 1024;
using Name = ModuleName<kNameBytes>;

u32 ok_or_mapped(int rc) { return rc == 0 ? SVC_OK : svc_mapped_lasterr(); }

// Whether name may be used by name; otherwise the refusal is the thread's
// last error, mapped as any other failure.
bool usable(const char *name, bool folders_to_make = false) {
  if (dirfd_path_root_only(name, folders_to_make) == 0) return true;
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  return false;
}

// A folder's names are usable: the folder itself is one of its names.
bool usable_folder(const char *dir) { return usable((std::string(dir) + "/x").c_str()); }

// Whether dir (opened without following a link) is this user's own 0700
// folder.
bool own_private_folder(const char *dir) {
  const int fd = dirfd_open_path(dir);
  if (fd < 0) return false;
  struct stat st;
  const bool own = fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700;
  close(fd);
  return own;
}

// The engine's temporary folder: "trov-engine-<uid>" in the temporary
// folder, made 0700 when missing; when that name is taken by anything but
// such a folder of ours, a new random folder beside it. Empty when none
// can be had.
std::string engine_temp_dir() {
  static std::mutex lock;
  static std::string made;
  std::lock_guard<std::mutex> hold(lock);
  char tmp[kNameBytes];
  qor_get_tmpdir(tmp, sizeof tmp);
  const std::string fixed =
      std::string(tmp) + "/trov-engine-" + std::to_string(static_cast<unsigned>(geteuid()));
  if (!made.empty() && made.rfind(tmp, 0) == 0 && own_private_folder(made.c_str())) return made;
  made.clear();
  if (mkdir(fixed.c_str(), 0700) == 0 || errno == EEXIST) {
    if (own_private_folder(fixed.c_str())) made = fixed;
  }
  char random[kNameBytes];
  if (made.empty() && qor_mkdtemp_path("trov-engine", random, sizeof random, tmp)) made = random;
  return made;
}

// dir as the engine gave it, or the engine's temporary folder for none.
std::string temp_folder(const char *dir) {
  return dir && *dir ? std::string(dir) : engine_temp_dir();
}

// Puts a created path into the module's buffer: 7009 when it filled the
// buffer exactly or was cut (the buffer must exceed the path by two units).
u32 put_created_path(const char *path, u16 *out, u64 units) {
  const size_t written = module_text_put(path, out, units);
  return units == written + 1 ? SVC_BUFFER_TOO_SMALL : SVC_OK;
}

}  // namespace

u32 FileOpen(const u16 *path, const param_list *options, u32 access, u32 disposition,
             int wait_ms, _qor_file_t_ **out) {
  if (!out || !path) return SVC_INVALID_ARG;
  Name name;
  if (!name.Convert(path)) return SVC_INVALID_ARG;
  if (!usable(name.get())) return svc_mapped_lasterr();
  _qor_file_t_ *file = qor_file_open_wait(name.get(), options, access, disposition, wait_ms);
  if (!file) return svc_mapped_lasterr();
  *out = file;
  return SVC_OK;
}

u32 FileRead(_qor_file_t_ *file, void *buf, u64 length, u64 offset, u64 *done) {
  if (offset != ~u64{0} && qor_file_seek(file, static_cast<i64>(offset), 0) == -1) {
    return SVC_SEEK_FAILED;
  }
  const ssize_t n = qor_file_read(file, buf, length);
  if (n == -1) return SVC_READ_FAILED;
  if (done) *done = static_cast<u64>(n);
  return SVC_OK;
}

u32 FileWrite(_qor_file_t_ *file, const void *data, u64 length, u64 offset, u64 *done) {
  if (offset != ~u64{0} && qor_file_seek(file, static_cast<i64>(offset), 0) == -1) {
    return SVC_SEEK_FAILED;
  }
  const ssize_t n = qor_file_write(file, data, length);
  if (n == -1) return SVC_WRITE_FAILED;
  if (done) *done = static_cast<u64>(n);
  return SVC_OK;
}

u32 FileSeek(_qor_file_t_ *file, i64 offset, int whence, u64 *pos) {
  const i64 at = qor_file_seek(file, offset, whence);
  if (at == -1) return SVC_SEEK_FAILED;
  if (pos) *pos = static_cast<u64>(at);
  return SVC_OK;
}

u32 FileClose(_qor_file_t_ *file) { return qor_file_close(file) == -1 ? SVC_FAILED : SVC_OK; }

u32 FileGetSize(_qor_file_t_ *file, u64 *size) {
  const i64 n = qor_file_get_size(file);
  if (n == -1) return SVC_READ_FAILED;
  if (size) *size = static_cast<u64>(n);
  return SVC_OK;
}

u32 FileDelete(const u16 *path, const param_list *options) {
  if (!path) return SVC_INVALID_ARG;
  Name name;
  if (!name.Convert(path)) return SVC_INVALID_ARG;
  if (!usable(name.get())) return svc_mapped_lasterr();
  return ok_or_mapped(qor_file_delete(name.get(), options));
}

u32 FileRename(const u16 *from, const param_list *options, const u16 *to, u64 reserved,
               u32 flags) {
  if (!from || !to) return SVC_INVALID_ARG;
  Name source, target;
  if (!source.Convert(from) || !target.Convert(to)) return SVC_INVALID_ARG;
  if (!usable(source.get()) || !usable(target.get())) return svc_mapped_lasterr();
  return ok_or_mapped(qor_file_rename(source.get(), options, target.get(),
                                      reinterpret_cast<const param_list *>(reserved), flags));
}

u32 FileGetInfo(_qor_file_t_ *file, u64 *mtime, i64 *size, u32 *type_flags) {
  return ok_or_mapped(qor_file_get_info(file, mtime, size, type_flags));
}

u32 FileFlush(_qor_file_t_ *file) { return ok_or_mapped(qor_file_flush(file)); }

u32 FileLock(_qor_file_t_ *file, int type, u64 offset, u64 length) {
  return ok_or_mapped(qor_file_lock(file, type, offset, length));
}

u32 FileUnlock(_qor_file_t_ *file, u64 offset, u64 length) {
  return ok_or_mapped(qor_file_unlock(file, offset, length));
}

u32 FileTruncate(_qor_file_t_ *file, u64 length) {
  return ok_or_mapped(qor_file_truncate(file, length));
}

u32 FileCreateTemp(const u16 *name, u16 *path_out, u64 units, const u16 *dir,
                   _qor_file_t_ **out) {
  if (!out || !path_out) return SVC_INVALID_ARG;
  Name prefix, directory;
  if (!prefix.Convert(name) || !directory.Convert(dir)) return SVC_INVALID_ARG;
  char path[kNameBytes];
  const size_t size = units < sizeof path ? static_cast<size_t>(units) : sizeof path;
  const std::string folder = temp_folder(directory.get());
  if (folder.empty() || !usable_folder(folder.c_str())) return svc_mapped_lasterr();
  _qor_file_t_ *file = qor_file_create_temp(prefix.get(), path, size, folder.c_str());
  if (!file) return svc_mapped_lasterr();
  *out = file;
  module_text_put(path, path_out, units);
  return SVC_OK;
}

u32 GlobOpen(const u16 *pattern, u64, ServiceListing **out) {
  if (!out || !pattern) return SVC_INVALID_ARG;
  Name text;
  if (!text.Convert(pattern)) return SVC_INVALID_ARG;
  if (!usable(text.get())) return SVC_FAILED;
  auto *listing = static_cast<ServiceListing *>(calloc(1, sizeof(ServiceListing)));
  if (!listing) return SVC_NO_MEMORY;
  listing->glob = qor_glob_open(text.get());
  if (!listing->glob) {
    free(listing);
    return SVC_FAILED;
  }
  *out = listing;
  return SVC_OK;
}

u32 GlobRead(ServiceListing *listing, u16 **name, qor_file_info *info) {
  if (!listing) return SVC_INVALID_ARG;
  char *entry = nullptr;
  if (qor_glob_read(listing->glob, &entry, info) == -1) return SVC_FAILED;
  if (!name) return SVC_OK;
  free(listing->name);
  const size_t units = strlen(entry) + 1;
  listing->name = static_cast<u16 *>(malloc(units * sizeof(u16)));
  if (!listing->name) return SVC_NO_MEMORY;
  module_text_put(entry, listing->name, units);
  *name = listing->name;
  return SVC_OK;
}

u32 GlobClose(ServiceListing *listing) {
  if (!listing) return SVC_INVALID_ARG;
  qor_glob_close(listing->glob);
  free(listing->name);
  free(listing);
  return SVC_OK;
}

u32 DirCreate(const u16 *path) {
  Name name;
  if (!path || !name.Convert(path)) return SVC_INVALID_ARG;
  if (!usable(name.get(), true)) return SVC_FAILED;
  return qor_dir_create(name.mutable_text()) == 0 ? SVC_OK : SVC_FAILED;
}

u32 DirRemove(const u16 *path) {
  Name name;
  if (!path || !name.Convert(path)) return SVC_INVALID_ARG;
  if (!usable(name.get())) return SVC_FAILED;
  return qor_dir_remove(name.get()) == 0 ? SVC_OK : SVC_FAILED;
}

u32 GetTempDir(u16 *out, u64 units) {
  if (!out || units == 0) return SVC_INVALID_ARG;
  const std::string dir = engine_temp_dir();
  if (dir.empty()) return SVC_FAILED;
  return put_created_path(dir.c_str(), out, units);
}

u32 CreateTempFileName(const u16 *name, u16 *out, u64 units, const u16 *dir) {
  if (!out || units == 0) return SVC_INVALID_ARG;
  Name prefix, directory;
  if (!prefix.Convert(name) || !directory.Convert(dir)) return SVC_INVALID_ARG;
  char path[kNameBytes];
  const std::string folder = temp_folder(directory.get());
  if (folder.empty() || !usable_folder(folder.c_str())) return SVC_FAILED;
  const int made = qor_mkstemp_path(prefix.get(), path, sizeof path, folder.c_str());
  if (made < 0) return SVC_FAILED;
  close(made);
  return put_created_path(path, out, units);
}

u32 GetFreeSpace(const u16 *path, u64 *bytes) {
  Name name;
  if (!name.Convert(path)) return SVC_INVALID_ARG;
  const i64 available = name.get() ? qor_fs_available(name.get()) : -1;
  if (available == -1) return SVC_FAILED;
  if (bytes) *bytes = static_cast<u64>(available);
  return SVC_OK;
}

u32 GetFileAge(const u16 *path, u64 *age) {
  ModuleName<kAgeNameBytes> name;
  if (!path || !name.Convert(path)) return SVC_INVALID_ARG;
  u64 mtime = 0;
  if (qor_path_get_info(name.get(), nullptr, &mtime, nullptr, nullptr) != 0) return SVC_FAILED;
  if (age) *age = qor_time_now_filetime() - mtime;
  return SVC_OK;
}

u32 DiskEnumCreate(qor_disk_enum **out) {
  if (!out) return SVC_INVALID_ARG;
  qor_disk_enum *devices = qor_disk_enum_open();
  if (!devices) return SVC_FAILED;
  *out = devices;
  return SVC_OK;
}

// The enumerator is not walked through this interface.
u32 DiskEnumNext() { return SVC_FAILED; }

u32 DiskEnumFree(qor_disk_enum *devices) {
  qor_disk_enum_free(devices);
  return SVC_OK;
}

}  // namespace engine_service
