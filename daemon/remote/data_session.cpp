// The data sessions: memory buffers, uploads and downloads.
#include "daemon/remote/data_session.h"

#include <cstdlib>
#include <cstring>

#include "platform/qor_file.h"
#include "transport/streams/scramble.h"

// Implements sessions over a memory buffer, an upload file and a download file behind one
// interface, whose base versions refuse everything, so a class overrides only what it supports.
// Reads and writes move forward from where the last one ended. Each derived class owns its buffer
// or file, releases it in Close and calls Close again from its destructor, which works because
// Close clears the pointer.
bool CDataSession::Read(u8 *, u32, u32 *) { return false; }
bool CDataSession::Write(const u8 *, u32, u32 *) { return false; }
bool CDataSession::Close(bool) { return false; }
u32 CDataSession::GetTransferred() { return 0; }
bool CDataSession::IsOpen() { return false; }

CMemoryBuffSession::CMemoryBuffSession(u8 *bytes, u32 length, bool reading)
    : data(bytes), size(length), position(0), readMode(reading) {}

// Gives the copy a buffer of its own, since both destructors free theirs. If the source is empty
// or malloc fails, the copy ends up closed, with size 0.
CMemoryBuffSession::CMemoryBuffSession(const CMemoryBuffSession &other)
    : CDataSession(), data(nullptr), size(other.size), position(other.position),
      readMode(other.readMode) {
  if (other.data && other.size) data = static_cast<u8 *>(malloc(other.size));
  if (data) {
    memcpy(data, other.data, other.size);
  } else {
    size = 0;
    position = 0;
  }
}

CMemoryBuffSession::~CMemoryBuffSession() { Close(false); }

bool CMemoryBuffSession::Read(u8 *buffer, u32 room, u32 *got) {
  // position equal to size is allowed, so a read at the end succeeds with 0 bytes; Write refuses
  // the same position because nothing more fits.
  if (!readMode || room == 0 || !buffer || !got || position > size || !IsOpen()) return false;
  u32 count = size - position < room ? size - position : room;
  memcpy(buffer, data + position, count);
  position += count;
  *got = count;
  return true;
}

bool CMemoryBuffSession::Write(const u8 *bytes, u32 length, u32 *written) {
  if (readMode || length == 0 || !bytes || !written || position >= size || !IsOpen()) {
    return false;
  }
  u32 count = size - position < length ? size - position : length;
  memcpy(data + position, bytes, count);
  position += count;
  *written = count;
  return true;
}

bool CMemoryBuffSession::Close(bool) {
  free(data);
  data = nullptr;
  size = 0;
  return true;
}

// A buffer of size 0 counts as closed from the start.
bool CMemoryBuffSession::IsOpen() { return data && size != 0; }

CUploadFileSession::CUploadFileSession(_qor_file_t_ *opened, u32 expected)
    : expectedSize(expected), written(0), file(opened) {}

CUploadFileSession::~CUploadFileSession() { Close(false); }

bool CUploadFileSession::Write(const u8 *bytes, u32 length, u32 *count) {
  // The last test keeps the subtraction below from wrapping.
  if (!IsOpen() || length == 0 || !bytes || !count || written > expectedSize) return false;
  u32 room = expectedSize - written;
  u32 part = length < room ? length : room;
  // Once the file has its expected bytes, part is 0: nothing is written, and the call fails
  // because length is not 0.
  if (part != 0 && qor_file_write(file, bytes, part) != static_cast<ssize_t>(part)) {
    *count = 0;
    return false;
  }
  *count = part;
  // Counted only after the file took the whole part, so a failed file write leaves the room
  // unchanged.
  written += part;
  return part == length;
}

bool CUploadFileSession::Close(bool) {
  if (file) qor_file_close(file);
  file = nullptr;
  return true;
}

u32 CUploadFileSession::GetTransferred() { return written; }
bool CUploadFileSession::IsOpen() { return file != nullptr; }

CDownloadFileSession::CDownloadFileSession(_qor_file_t_ *opened, bool scrambled)
    : file(opened), unscramble(scrambled) {}

CDownloadFileSession::~CDownloadFileSession() { Close(false); }

bool CDownloadFileSession::Read(u8 *buffer, u32 room, u32 *got) {
  if (room == 0 || !buffer || !got || !IsOpen()) return false;
  ssize_t count = qor_file_read(file, buffer, room);
  if (count < 0 || count > static_cast<ssize_t>(room)) {
    *got = 0;
    return false;
  }
  *got = static_cast<u32>(count);
  if (unscramble) UnscrambleBuffer(buffer, *got);
  return true;
}

bool CDownloadFileSession::Close(bool) {
  if (file) qor_file_close(file);
  file = nullptr;
  return true;
}

bool CDownloadFileSession::IsOpen() { return file != nullptr; }
