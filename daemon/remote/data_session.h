// Data sessions that session requests read and write by handle: a memory
// buffer, a file being uploaded and a file being downloaded.
#pragma once

#include "platform/types.h"

struct _qor_file_t_;

class CDataSession {
 public:
  virtual ~CDataSession() = default;
  virtual bool Read(u8 *buffer, u32 size, u32 *got);
  virtual bool Write(const u8 *data, u32 length, u32 *written);
  virtual bool Close(bool flag);
  virtual u32 GetTransferred();
  virtual bool IsOpen();
};

// A buffer of fixed size, read or written from the start.
class CMemoryBuffSession : public CDataSession {
 public:
  // Takes ownership of data (malloc'd, size bytes).
  CMemoryBuffSession(u8 *data, u32 size, bool readMode);
  CMemoryBuffSession(const CMemoryBuffSession &other);
  CMemoryBuffSession &operator=(const CMemoryBuffSession &) = delete;
  ~CMemoryBuffSession() override;
  bool Read(u8 *buffer, u32 size, u32 *got) override;
  // Writes what fits; refused once the buffer is full or in read mode.
  bool Write(const u8 *data, u32 length, u32 *written) override;
  bool Close(bool flag) override;
  bool IsOpen() override;

  u8 *data;
  u32 size;
  u32 position;
  bool readMode;
};

// A file receiving expectedSize bytes; more fail the write that brings them.
class CUploadFileSession : public CDataSession {
 public:
  // Takes ownership of file.
  CUploadFileSession(_qor_file_t_ *file, u32 expectedSize);
  ~CUploadFileSession() override;
  bool Write(const u8 *data, u32 length, u32 *written) override;
  bool Close(bool flag) override;
  u32 GetTransferred() override;
  bool IsOpen() override;

  u32 expectedSize;
  u32 written;
  _qor_file_t_ *file;
};

// A file read in order, unscrambled on the way when it is stored scrambled.
class CDownloadFileSession : public CDataSession {
 public:
  // Takes ownership of file.
  CDownloadFileSession(_qor_file_t_ *file, bool unscramble);
  ~CDownloadFileSession() override;
  bool Read(u8 *buffer, u32 size, u32 *got) override;
  bool Close(bool flag) override;
  bool IsOpen() override;

  _qor_file_t_ *file;
  bool unscramble;
};
