// CZalSmbStream: the stream a quarantined object is restored into for an
// upload. It writes the object, as it arrives, as a stored one-entry zip
// archive named after the object's hash onto a mounted Windows share
// ("smb://") or into a local directory ("file://").
#pragma once

#include "daemon/quarantine/zip_creator.h"
#include "platform/qor_file.h"
#include "transport/streams/stream.h"

struct UploadTarget {
  const char *url;
  const char *object_hash;       // names the archive
  const char *user;              // may carry a domain before a backslash
  const char *password;
  const char *archive_password;
  u32 crc32;
  u32 size;
};

enum : int { UPLOAD_E_SHORT_WRITE = 7005 };

class CZalSmbStream : public CStream, public CZipCreator {
 public:
  CZalSmbStream();
  ~CZalSmbStream() override;

  // 0, 7002, 7009 (out too small, left empty) or 7010 (bad arguments or
  // URL); out receives the archive's path in backslash form.
  int SetTarget(const UploadTarget *target, char *out, size_t size);
  // Mounts a share target and creates the archive: 0, the mount's result
  // or 5000.
  int Open(u32 mode) override;
  // Encrypts and appends at the archive's end; the offset is not used.
  i64 Write(i64 offset, const void *data, u64 len) override;
  // Finishes the archive: 0, or 7005 / 7008 when it could not be finished.
  int Close() override;

 private:
  enum Kind { kNone = 0, kShare = 1, kDirectory = 2 };

  void Clear();
  void Unmount();
  int WriteLocalHeader();
  int FinishArchive();
  bool LocalPath(char *out, size_t size) const;
  size_t EntryNameLength() const;

  Kind kind_ = kNone;
  char *server_ = nullptr;
  char *share_ = nullptr;
  char *directory_ = nullptr;
  char *file_name_ = nullptr;
  char mount_point_[4096] = {};
  char *user_ = nullptr;
  char *password_ = nullptr;
  bool ready_ = false;
  _qor_file_t_ *file_ = nullptr;
  u32 size_ = 0;
  u32 crc32_ = 0;
  ZipEntryFields fields_{};
  u64 local_header_offset_ = 0;
  u8 *scratch_ = nullptr;
  u32 scratch_capacity_ = 0;
};
