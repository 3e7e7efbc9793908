// Data containers through which the antispam component reads and writes a
// mail: an empty base, a plain file, and a file that may hold its bytes
// scrambled. Sizes and positions are u32; operations report through their
// boolean results and never throw (ReadBlock passes on a failed allocation).
#pragma once

#include "platform/types.h"

struct _qor_file_t_;

class AsDataContainer {
 public:
  virtual ~AsDataContainer() = default;
  virtual bool Close() { return true; }
  virtual bool GetSize(u32 *size) {
    *size = 0;
    return true;
  }
  virtual bool SetSize(u32) { return true; }
  virtual bool Seek(u32) { return true; }
  virtual bool Read(void *, u32, u32 *read) {
    *read = 0;
    return true;
  }
  virtual bool Write(const void *, u32) { return true; }
  // Reads length bytes at offset into a new block (cut at the size); false
  // with a null block when nothing can be read. Release with FreeBlock.
  virtual bool ReadBlock(u8 **data, u32 offset, u32 length, u32 *read);
  virtual void FreeBlock(u8 *data);
};

class AsDataContainer_File : public AsDataContainer {
 public:
  ~AsDataContainer_File() override;
  bool Create(const char *path);
  bool Open(const char *path, bool writable);
  bool Close() override;
  bool GetSize(u32 *size) override;
  bool SetSize(u32 size) override;
  bool Seek(u32 position) override;
  bool Read(void *buffer, u32 length, u32 *read) override;
  bool Write(const void *buffer, u32 length) override;

 private:
  _qor_file_t_ *file_ = nullptr;
  u32 size_ = 0;
  u32 position_ = 0;
};

class AsDataContainer_QorFile : public AsDataContainer {
 public:
  ~AsDataContainer_QorFile() override;
  // scrambled: bytes are stored scrambled; restore: a write gives the
  // caller's buffer back in plain form.
  bool Create(const char *path, bool scrambled, bool restore);
  bool Open(const char *path, bool writable, bool scrambled, bool restore);
  bool Close() override;
  bool GetSize(u32 *size) override;
  bool SetSize(u32 size) override;
  bool Seek(u32 position) override;
  bool Read(void *buffer, u32 length, u32 *read) override;
  bool Write(const void *buffer, u32 length) override;

 private:
  _qor_file_t_ *file_ = nullptr;
  bool scrambled_ = false;
  bool restore_ = false;
  u32 size_ = 0;
  u32 position_ = 0;
};
