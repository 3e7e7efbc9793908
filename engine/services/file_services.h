// File services for engine modules: open files of the qor_ file layer,
// wildcard listings, directories, temporary names, free space, file age and
// the block-device enumerator. Handles are the file layer's objects.
#pragma once

#include "platform/param_list.h"
#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "platform/qor_rawdisk.h"
#include "platform/types.h"

// A module's listing: the file layer's listing and the UTF-16 name of the
// entry last read, which the handle owns.
struct ServiceListing {
  qor_glob *glob;
  u16 *name;
};

namespace engine_service {

u32 FileOpen(const u16 *path, const param_list *options, u32 access, u32 disposition,
             int wait_ms, _qor_file_t_ **out);
u32 FileRead(_qor_file_t_ *file, void *buf, u64 length, u64 offset, u64 *done);
u32 FileWrite(_qor_file_t_ *file, const void *data, u64 length, u64 offset, u64 *done);
u32 FileSeek(_qor_file_t_ *file, i64 offset, int whence, u64 *pos);
u32 FileClose(_qor_file_t_ *file);
u32 FileGetSize(_qor_file_t_ *file, u64 *size);
u32 FileDelete(const u16 *path, const param_list *options);
u32 FileRename(const u16 *from, const param_list *options, const u16 *to, u64 reserved, u32 flags);
u32 FileGetInfo(_qor_file_t_ *file, u64 *mtime, i64 *size, u32 *type_flags);
u32 FileFlush(_qor_file_t_ *file);
u32 FileLock(_qor_file_t_ *file, int type, u64 offset, u64 length);
u32 FileUnlock(_qor_file_t_ *file, u64 offset, u64 length);
u32 FileTruncate(_qor_file_t_ *file, u64 length);
u32 FileCreateTemp(const u16 *name, u16 *path_out, u64 units, const u16 *dir, _qor_file_t_ **out);

u32 GlobOpen(const u16 *pattern, u64 unused, ServiceListing **out);
u32 GlobRead(ServiceListing *listing, u16 **name, qor_file_info *info);
u32 GlobClose(ServiceListing *listing);
u32 DirCreate(const u16 *path);
u32 DirRemove(const u16 *path);
u32 GetTempDir(u16 *out, u64 units);
u32 CreateTempFileName(const u16 *name, u16 *out, u64 units, const u16 *dir);
u32 GetFreeSpace(const u16 *path, u64 *bytes);
u32 GetFileAge(const u16 *path, u64 *age);

u32 DiskEnumCreate(qor_disk_enum **out);
u32 DiskEnumNext();
u32 DiskEnumFree(qor_disk_enum *devices);

}  // namespace engine_service
