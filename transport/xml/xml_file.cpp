// Documents bound to files: opening (optionally scrambled on disk), writing
// back on close, loading and saving whole files.
#include <sys/stat.h>

#include <cstdlib>

#include "platform/lasterr.h"
#include "platform/qor_file.h"
#include "platform/state_file.h"
#include "platform/str.h"
#include "transport/streams/scramble.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// A writer that waited for the lock may find the path replaced meanwhile
// by another writer's new file; it then opens that one.
constexpr int kReplacedRetries = 8;

bool same_file(_qor_file_t_ *file, const char *path) {
  struct stat opened, named;
  return fstat(qor_file_get_fd(file), &opened) == 0 && stat(path, &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// What a writer's open adds to its access: the whole-file lock, and a
// symbolic link at the path refused. The write-back replaces the name and
// never writes through a link; following one could create a file wherever
// it points, in a directory another user may write.
constexpr u32 kWriterHold = QOR_ACCESS_LOCK | QOR_ACCESS_NO_FOLLOW;

// Creates a missing file, mode 0600; the write-back keeps its mode.
_qor_file_t_ *open_for_writing(const char *path, int lock_wait_ms) {
  for (int i = 0; i < kReplacedRetries; ++i) {
    _qor_file_t_ *file =
        qor_file_open_wait(path, nullptr, QOR_ACCESS_READ_WRITE | kWriterHold, QOR_OPEN_ALWAYS,
                           lock_wait_ms);
    if (!file || same_file(file, path)) return file;
    qor_file_close(file);
  }
  qor_lasterr_set_code(QOR_E_SHARING_VIOLATION);
  return nullptr;
}

// The whole file, NUL-terminated; empty counts only when allowed.
u8 *read_all(_qor_file_t_ *file, u64 *len, bool allow_empty) {
  const i64 size = qor_file_get_size(file);
  if (size < 0 || (size == 0 && !allow_empty)) {
    if (size == 0) qor_lasterr_set_code(QOR_E_EOF);
    return nullptr;
  }
  auto *data = static_cast<u8 *>(malloc(static_cast<size_t>(size) + 1));
  if (!data) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  size_t got = 0;
  while (got < static_cast<size_t>(size)) {
    const ssize_t n = qor_file_read(file, data + got, static_cast<size_t>(size) - got);
    if (n <= 0) {
      if (n == 0) qor_lasterr_set_code(QOR_E_READ);
      xml_text_free(data, got);
      return nullptr;
    }
    got += static_cast<size_t>(n);
  }
  data[got] = 0;
  *len = got;
  return data;
}

// The serialised element (declaration included) in a heap buffer; *len
// without the terminator.
char *serialise(_XML_HANDLE *doc, _XML_NODE *element, size_t *len) {
  size_t size = 0;
  if (XML_SerializeElement(doc, element, nullptr, &size) != 2) return nullptr;
  const size_t capacity = size;
  char *text = static_cast<char *>(malloc(capacity));
  if (!text) {
    qor_lasterr_set_code(QOR_E_NOMEM);
    return nullptr;
  }
  if (XML_SerializeElement(doc, element, text, &size) != 0) {
    xml_text_free(text, capacity);
    return nullptr;
  }
  *len = size - 1;
  return text;
}

bool write_back(_XML_HANDLE *doc) {
  size_t len;
  char *text = serialise(doc, XML_GetRootElement(doc), &len);
  if (!text) return false;
  if (doc->scrambled) XorScrambleBuffer(text, 0, len);
  const bool ok = StateFileReplace(doc->path, text, len) == 0;
  xml_text_free(text, len);
  return ok;
}

}  // namespace

_XML_HANDLE *XML_OpenDocument(const char *path, int write_mode, int ascii_option, int lock_wait_ms,
                              int scrambled, u64 *mtime) {
  if (!path) return nullptr;
  _qor_file_t_ *file = write_mode
                           ? open_for_writing(path, lock_wait_ms)
                           : qor_file_open_wait(path, nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK,
                                                QOR_OPEN_EXISTING, lock_wait_ms);
  if (!file) return nullptr;
  u64 len = 0;
  u8 *text = read_all(file, &len, true);
  _XML_HANDLE *doc = text ? XML_CreateDocument(ascii_option) : nullptr;
  char *bound_path = doc && write_mode ? StrDup(path) : nullptr;
  if (!doc || (write_mode && !bound_path)) {
    xml_text_free(text, len);
    XML_FreeDocument(doc);
    qor_file_close(file);
    return nullptr;
  }
  if (mtime && qor_file_get_mtime(file, mtime) != 0) *mtime = 0;
  if (scrambled) XorScrambleBuffer(text, 0, len);
  doc->source = text;
  doc->source_owned = 1;
  doc->source_length = len;
  if (write_mode) {
    doc->file = file;
    doc->path = bound_path;
    doc->write_mode = write_mode == 2 ? 2 : 1;
    doc->scrambled = scrambled ? 1 : 0;
  } else {
    qor_file_close(file);
    xml_buffer_free(&doc->values);  // read-only
  }
  return doc;
}

bool XML_CloseDocument(_XML_HANDLE *doc) {
  if (!doc) return false;
  const bool failed = doc->file && doc->write_mode && doc->output.used == 0 && !write_back(doc);
  XML_DestroyDocument(doc);
  return failed;
}

int XML_LoadDocumentFromFile(_XML_HANDLE **out, const char *path) {
  if (!out || !path) return 1;
  *out = nullptr;
  _qor_file_t_ *file =
      qor_file_open_wait(path, nullptr, QOR_ACCESS_READ | QOR_ACCESS_LOCK, QOR_OPEN_EXISTING, 0);
  if (!file) return 1;
  u64 len = 0;
  u8 *text = read_all(file, &len, false);
  qor_file_close(file);
  if (!text) return 1;
  *out = XML_CreateDocument(0);
  const int rc = *out ? XML_ParseBufferEx(*out, reinterpret_cast<char *>(text), len, 1) : 1;
  xml_text_free(text, len);
  return rc;
}

int XML_SaveElementToFile(_XML_HANDLE *doc, _XML_NODE *element, const char *path) {
  if (!doc || !path) return 1;
  size_t len;
  char *text = serialise(doc, element, &len);
  if (!text) return 1;
  // The lock keeps out writers that hold the file, none is waited for; a
  // new file is created here, mode 0600, and the replacement keeps that.
  _qor_file_t_ *held =
      qor_file_open_wait(path, nullptr, QOR_ACCESS_WRITE | kWriterHold, QOR_OPEN_ALWAYS, 0);
  const bool ok = held && StateFileReplace(path, text, len) == 0;
  qor_file_close(held);
  xml_text_free(text, len);
  return ok ? 0 : 1;
}
