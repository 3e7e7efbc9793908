// CFileStream: the stream over an ordinary file of the qor_ file layer,
// optionally storing its bytes scrambled, optionally putting the file's
// access time back when it closes.
#pragma once

#include "platform/qor_file.h"
#include "platform/qor_path.h"
#include "transport/streams/stream.h"

class CFileStream : public CStream {
 public:
  CFileStream() = default;
  ~CFileStream() override;

  // Without a name a new empty temporary file named "QOR..." is created and
  // becomes the name (flag 2: stored scrambled). Then opens with flags.
  int Init(const char *name, const param_list *options, u32 flags) override;
  // Makes a new temporary file "<prefix>.XXXXXX" in the temporary folder,
  // which becomes the name, then opens with flags. The first open uses the
  // descriptor of the file made, never the name, which another user may
  // have replaced in a shared folder.
  int InitTemporary(const char *prefix, const param_list *options, u32 flags);
  int Open(u32 mode) override;
  // A failed close (buffered data not written) gives its converted error.
  int Close() override;
  int Flush() override;
  // Reading or writing needs an open file. A Write of length 0 truncates
  // or extends the file to the position.
  i64 Read(i64 offset, void *buf, u64 len) override;
  i64 Write(i64 offset, const void *data, u64 len) override;
  i64 Seek(i64 offset, int whence) override;
  i64 GetSize() override;
  // Only the all-zero query: *out = whether the file has named streams.
  int QueryState(u64 s1, u64 s2, u64 s3, u64 s4, int *out) override;
  // One unix-attributes record of the open file or the named path.
  int GetMetadata(void *dst, u64 *len) override;
  // Applies unix-attributes records; their results are not reported.
  int SetMetadata(const void *records, u64 len) override;
  int GetAttributes(int *out) override;
  int SetAttributes(u32 attributes) override;
  int Exists() override;
  // Close and remove; a file that is not there counts as removed.
  int Delete(u32 flags) override;
  // Close and rename; flags bit 0 replaces an existing target.
  int Rename(const char *new_name, const param_list *new_options, u32 flags) override;
  // 0, or -1 with the file layer's last error.
  virtual int Remove();

  bool IsOpen() const { return file_ != nullptr; }
  // Whether the last Read stopped because the file ended (not because its
  // buffer was full or an error cut it short).
  bool ReadHitEnd() const { return file_ && qor_file_read_hit_end(file_); }

 private:
  i64 WriteScrambled(const void *data, u64 len);
  void RestoreAccessTime();

  _qor_file_t_ *file_ = nullptr;
  bool scrambled_ = false;
  bool note_streams_ = false;
  bool has_streams_ = false;
  i64 position_ = 0;
  bool keep_atime_ = false;
  bool no_atime_ = false;
  qor_times saved_times_{};
  u8 *work_ = nullptr;  // scramble buffer of the writes, freed by Close
  int made_fd_ = -1;    // the temporary file made, until the first Open
};
