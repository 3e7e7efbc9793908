// The quarantine upload: GETINFO through the engine, the object found by
// its hash, and the two reads of the object, into a CRC-32 and into the
// share stream that writes the archive.
#include "daemon/quarantine/quarantine_upload.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/quarantine/quarantine_objects.h"
#include "daemon/quarantine/zal_smb_stream.h"
#include "platform/base64.h"
#include "platform/charset.h"
#include "platform/crc32.h"
#include "platform/oom.h"
#include "platform/param_list.h"
#include "platform/qor_file.h"
#include "transport/streams/stream.h"
#include "transport/xml/xml_access.h"

namespace {

// Finds a quarantined object by its hash in the engine's GETINFO answer and sends it to a share as
// an archive. An upload starts with quarantine_find_by_hash, which fetches the answer text through
// quarantine_getinfo and quar_request_answer and searches it in match_file. read_object then runs
// twice, because the share stream's target must already carry the CRC-32 that only a full read
// yields. An answer lives in one malloc'd block that may move while it is filled, so helpers take
// its address, and whoever ends up with it frees it.
constexpr u32 kAnswerHeader = 16;
// quar_request_answer treats this like 7009 and asks again with a larger buffer, so the buffer
// limit also bounds the number of tries.
constexpr u32 kEngineBusy = 6003;
constexpr size_t kNameSize = 4096;
constexpr size_t kMaxHashBytes = 1024;
// Room for 128 characters and the terminator. An attribute that is longer makes attribute_text
// fail, and its FILE is passed over.
constexpr size_t kHashTextSize = 129;
constexpr size_t kUuidLength = 36;
// Values of the answer header's third word: the text itself is in the buffer, or the buffer holds
// the name of a file with the text, under a plain or an encoded name.
enum : u32 {
  kInline = 0,
  kFile = 1,
  kEncodedFile = 2,
};

// The machine text goes in without escaping, so it must pass quarantine_machine_uuid_valid first;
// a quote in it would end the attribute.
constexpr char kRequestForMachine[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZORV><VELTRA_REQUEST><ZAL><QUARANTINE>"
    "<COMMAND ID=\"GETINFO\"><OPTIONS UUID=\"%s\" /></COMMAND></QUARANTINE></ZAL>"
    "</VELTRA_REQUEST></ZORV>";
constexpr wchar_t kGetinfoPath[] = L"VELTRA_REQUEST\\ZAL\\QUARANTINE\\COMMAND;ID=GETINFO";
constexpr char kRequestForAppliance[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><ZORV><VELTRA_REQUEST><ZAL><QUARANTINE>"
    "<COMMAND ID=\"GETINFO\"><OPTIONS CRC=\"0\" /></COMMAND></QUARANTINE></ZAL>"
    "</VELTRA_REQUEST></ZORV>";

// Takes everything written to it into a CRC-32 and keeps nothing.
class CStreamCrc32Calculator : public CStream {
 public:
  int Open(u32) override { return STREAM_OK; }
  int Close() override { return STREAM_OK; }
  // Each call continues from the previous value, so the object may come in pieces of any size. The
  // position is ignored, which means the pieces must arrive in order.
  i64 Write(i64, const void *data, u64 len) override {
    crc = crc32_update(data, len, crc);
    return static_cast<i64>(len);
  }

  u32 crc = 0;
};

// The index counts 4-byte words: index 3 reads bytes 12 to 15, in the machine's own byte order.
u32 word_at(const char *buffer, size_t index) {
  u32 value;
  memcpy(&value, buffer + index * 4, sizeof value);
  return value;
}

// Reads the answer file named (UTF-16) at name into *buffer, then deletes it.
u32 take_answer_file(char **buffer, size_t size, u32 offset, bool encoded) {
  const size_t units = (size - offset) / 2;
  // The name is copied out because offset may be odd, which would misalign 16-bit reads. The extra
  // unit stays zero.
  std::vector<u16> wide(units + 1, 0);
  memcpy(wide.data(), *buffer + offset, units * 2);
  size_t length = 0;
  while (length < units && wide[length]) ++length;
  // With 4095 bytes and offset 16 there are 2039 units; if none of them is zero, the name has no
  // end inside the buffer. Nothing has been opened yet, so nothing is deleted.
  if (length == units || length == 0) return QUAR_UPLOAD_E_BAD_ANSWER;
  char name[kNameSize];
  Utf16ToStr(wide.data(), name, sizeof name);

  u32 rc = QUAR_UPLOAD_E_BAD_ANSWER;
  _qor_file_t_ *file = qor_file_open(name, encoded ? QOR_FILENAME_ATTR_ENCODED : nullptr,
                                     QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (file) {
    const i64 file_size = qor_file_get_size(file);
    // Strictly below the limit, so that the block with its terminator still keeps within it.
    if (file_size >= 0 && static_cast<u64>(file_size) < kQuarAnswerLimit) {
      const size_t bytes = static_cast<size_t>(file_size);
      // The file's text replaces the header and the name in the same block. The caller's pointer
      // must follow at once, since realloc may move the block and the caller frees it even on
      // failure.
      char *grown = static_cast<char *>(realloc(*buffer, bytes + 1));
      if (!grown) qor_out_of_memory();
      *buffer = grown;
      size_t done = 0;
      // Short reads continue and interrupted ones are repeated. A file that ends early leaves done
      // below bytes, and rc stays at QUAR_UPLOAD_E_BAD_ANSWER.
      while (done < bytes) {
        const ssize_t n = qor_file_read(file, grown + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      grown[done] = '\0';
      if (done == bytes) rc = 0;
    } else if (file_size >= 0) {
      rc = QUAR_UPLOAD_E_NO_MEMORY;
    }
    qor_file_close(file);
  }
  // Reached on failed opens and reads as well, so that a failure does not leave the answer file in
  // the store.
  unlink(name);
  return rc;
}

// Turns the engine's answer buffer into the answer text in place.
u32 take_answer(char **buffer, size_t size) {
  char *b = *buffer;
  // A first word other than 16 means there is no header and the buffer already is the text; the
  // last byte is cleared to guarantee an end.
  if (size < kAnswerHeader || word_at(b, 0) != kAnswerHeader) {
    b[size - 1] = '\0';
    return 0;
  }
  const u32 length = word_at(b, 1), kind = word_at(b, 2), offset = word_at(b, 3);
  // An offset below size also keeps the subtraction size - offset from wrapping in the cases
  // below.
  if (offset < kAnswerHeader || offset >= size) return QUAR_UPLOAD_E_BAD_ANSWER;
  switch (kind) {
    case kInline:
      // In a buffer of 4095 bytes with offset 16, length may be at most 4079, so the terminator
      // written at b[length] stays inside the block.
      if (length > size - offset) return QUAR_UPLOAD_E_BAD_ANSWER;
      // Source and target can overlap, hence memmove.
      memmove(b, b + offset, length);
      b[length] = '\0';
      return 0;
    case kFile:
    case kEncodedFile:
      return take_answer_file(buffer, size, offset, kind == kEncodedFile);
    default:
      return QUAR_UPLOAD_E_BAD_ANSWER;
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hexadecimal text as bytes; an odd last digit is a high half.
bool hash_bytes(const char *text, std::vector<u8> *out) {
  const size_t digits = strlen(text);
  // Checked before anything is allocated: 2048 digits make 1024 bytes and pass, 2049 would need
  // 1025 and fail.
  if ((digits + 1) / 2 > kMaxHashBytes) return false;
  out->assign((digits + 1) / 2, 0);
  // Even positions fill the high half of a byte, odd ones the low half: "abc" becomes the bytes ab
  // and c0.
  for (size_t i = 0; i < digits; ++i) {
    const int v = hex_digit(text[i]);
    if (v < 0) return false;
    (*out)[i / 2] |= static_cast<u8>(i % 2 ? v : v << 4);
  }
  return true;
}

// A whole hexadecimal text of at most max.
bool parse_hex(const char *text, u64 max, u64 *out) {
  // Sixteen digits are 64 bits, so the shift below cannot push a set bit out of value.
  if (!*text || strlen(text) > 16) return false;
  u64 value = 0;
  for (const char *c = text; *c; ++c) {
    const int v = hex_digit(*c);
    if (v < 0) return false;
    value = value << 4 | static_cast<u64>(v);
  }
  if (value > max) return false;
  *out = value;
  return true;
}

// The attribute's text when it fits size bytes with its terminator.
bool attribute_text(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, char *out,
                    size_t size) {
  // The first call passes no buffer and only learns the size needed; the second one copies.
  size_t needed = 0;
  if (XML_GetAttributeString(doc, element, name, nullptr, &needed) != 0 || needed > size) {
    return false;
  }
  size_t len = size;
  return XML_GetAttributeString(doc, element, name, out, &len) == 0;
}

// The first FILE of the answer's GETINFO element whose HASH is encoded and
// whose SIZE and UID read as hexadecimal numbers.
u32 match_file(const char *answer, const char *encoded, QuarantineObjectInfo *info) {
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return QUAR_UPLOAD_E_FAILED;
  // Stays 5000 when the answer does not parse, has no GETINFO element, or lists files of which
  // none matches. An element without a single FILE gives 7002 instead.
  u32 rc = QUAR_UPLOAD_E_FAILED;
  _XML_NODE *command = nullptr;
  if (XML_ParseBuffer(doc, answer, strlen(answer)) == 0) {
    command = XML_FindElementByPath(doc, nullptr, kGetinfoPath, XML_PATH_FIND);
  }
  if (command) {
    bool any = false;
    u64 iterator = 0;
    while (_XML_NODE *file = XML_FindChildElement(command, L"FILE", &iterator)) {
      any = true;
      char hash[kHashTextSize], size[kHashTextSize], uid[kHashTextSize];
      u64 size_value = 0, uid_value = 0;
      // The hash is compared in its encoded form, where case matters. An entry with the right hash
      // but an unreadable SIZE or UID is skipped, and the search goes on.
      if (attribute_text(doc, file, L"HASH", hash, sizeof hash) && strcmp(hash, encoded) == 0 &&
          attribute_text(doc, file, L"SIZE", size, sizeof size) &&
          parse_hex(size, 0xFFFFFFFFu, &size_value) &&
          attribute_text(doc, file, L"UID", uid, sizeof uid) && parse_hex(uid, ~0ull, &uid_value)) {
        info->uid = uid_value;
        info->size = static_cast<u32>(size_value);
        rc = 0;
        break;
      }
      if (iterator == static_cast<u64>(-1)) break;
    }
    if (!any) rc = QUAR_UPLOAD_E_NO_MEMORY;
  }
  XML_DestroyDocument(doc);
  return rc;
}

// Reads the object into out from the first directory that holds it.
u32 read_object(const QuarantineObjectInfo &info, const std::vector<std::string> *dirs,
                CStream *out) {
  // The engine takes the id in two halves: 0x0000000100000002 becomes low 2 and high 1.
  const u32 low = static_cast<u32>(info.uid), high = static_cast<u32>(info.uid >> 32);
  if (!dirs) return quar_object_read(low, high, out, nullptr);
  u32 rc = QUAR_UPLOAD_E_FAILED;
  // When no directory yields the object, the caller gets the result of the last one tried.
  for (const std::string &dir : *dirs) {
    rc = quar_object_read(low, high, out, dir.c_str());
    if (rc == 0) break;
  }
  return rc;
}

}  // namespace

bool quarantine_machine_uuid_valid(const char *text) {
  if (!text || strlen(text) != kUuidLength) return false;
  for (const char *c = text; *c; ++c) {
    if (*c != '-' && hex_digit(*c) < 0) return false;
  }
  return true;
}

// Takes over the block in *answer, which must be null or come from malloc, and clears the caller's
// pointer at once, so that no error path leaves it pointing at freed memory.
u32 quar_request_answer(const char *request, size_t length, char **answer) {
  char *buffer = *answer;
  *answer = nullptr;
  size_t size = 0;
  u32 rc;
  do {
    size += kQuarAnswerStep;
    // Passing the limit and failing to allocate share one exit. Sizes grow 4095, 8190 and so on;
    // the 16388th, 67108860, is the last within 64 MiB. A failed realloc leaves the old block
    // alive, so it is freed here.
    char *grown = size <= kQuarAnswerLimit ? static_cast<char *>(realloc(buffer, size)) : nullptr;
    if (!grown) {
      free(buffer);
      return QUAR_UPLOAD_E_NO_MEMORY;
    }
    buffer = grown;
    // Clears what an earlier try or the caller's block left behind, so a text without a header
    // ends at the first untouched byte.
    memset(buffer, 0, size);
    rc = quar_object_query(request, static_cast<u32>(length), buffer, static_cast<u32>(size));
  } while (rc == QUAR_UPLOAD_E_TOO_SMALL || rc == kEngineBusy);
  if (rc == 0) rc = take_answer(&buffer, size);
  if (rc != 0) {
    free(buffer);
    return rc;
  }
  *answer = buffer;
  return 0;
}

u32 quarantine_getinfo(const char *machine, char **answer) {
  if (machine && !quarantine_machine_uuid_valid(machine)) return QUAR_UPLOAD_E_BAD_ARGUMENT;
  char request[1024];
  if (machine) {
    snprintf(request, sizeof request, kRequestForMachine, machine);
  } else {
    snprintf(request, sizeof request, "%s", kRequestForAppliance);
  }
  *answer = nullptr;
  // Starts without a block: whatever *answer held before this call is neither reused nor freed.
  return quar_request_answer(request, strlen(request), answer);
}

u32 quarantine_getinfo_local(char **answer) { return quarantine_getinfo(nullptr, answer); }

u32 quarantine_getinfo_copy(const char *machine, char *buffer, size_t size, size_t *needed) {
  char *answer = nullptr;
  u32 rc = quarantine_getinfo(machine, &answer);
  if (rc != 0) return rc;
  // The size is reported before the fit is checked, so a caller can pass no buffer, learn the size
  // and call again. Each call asks the engine anew, and the answer may have grown in between.
  const size_t length = strlen(answer) + 1;
  if (needed) *needed = length;
  if (!buffer || length > size) {
    rc = QUAR_UPLOAD_E_TOO_SMALL;
  } else {
    memcpy(buffer, answer, length);
  }
  free(answer);
  return rc;
}

// The answer lists hashes in Base64, so the hexadecimal text is turned into bytes and encoded
// before the comparison. That also makes the case of the caller's digits irrelevant.
u32 quarantine_find_by_hash(const char *machine, const char *hash, QuarantineObjectInfo *info) {
  if (!info || !hash || !*hash) return QUAR_UPLOAD_E_BAD_ARGUMENT;
  *info = {};
  std::vector<u8> bytes;
  if (!hash_bytes(hash, &bytes)) return QUAR_UPLOAD_E_FAILED;
  // Base64 needs 4 characters for every 3 bytes begun: 20 bytes give 28 characters and a
  // terminator, and 44 are reserved.
  std::vector<char> encoded(bytes.size() * 2 + 4);
  size_t encoded_length = 0;
  if (!Base64Encode(bytes.data(), bytes.size(), encoded.data(), encoded.size(), &encoded_length)) {
    return QUAR_UPLOAD_E_FAILED;
  }
  char *answer = nullptr;
  u32 rc = quarantine_getinfo(machine, &answer);
  if (rc == 0) rc = match_file(answer, encoded.data(), info);
  free(answer);
  return rc;
}

u32 quarantine_upload(const char *machine, const std::vector<std::string> *dirs,
                      const char *hash, const char *url, const char *user, const char *password,
                      const char *archive_password, char *out, size_t out_size) {
  if (!out || out_size == 0) return QUAR_UPLOAD_E_BAD_ARGUMENT;
  // Emptied before the other checks, so an early failure does not leave an old path for the caller
  // to read.
  out[0] = '\0';
  if (!url || !*url || !hash || !*hash || (password && !user)) return QUAR_UPLOAD_E_BAD_ARGUMENT;
  QuarantineObjectInfo info;
  u32 rc = quarantine_find_by_hash(machine, hash, &info);
  if (rc != 0) return rc;
  // Without a directory to look in, nothing could be uploaded.
  if (dirs && dirs->empty()) return QUAR_UPLOAD_E_FAILED;

  CStreamCrc32Calculator crc;
  // The first read only feeds the CRC; an object that cannot be read fails here, before the share
  // is touched.
  rc = read_object(info, dirs, &crc);
  if (rc != 0) return rc;

  const UploadTarget target{url,      hash,    user,     password, archive_password,
                            crc.crc, info.size};
  CZalSmbStream share;
  rc = static_cast<u32>(share.SetTarget(&target, out, out_size));
  if (rc != 0) {
    out[0] = '\0';
    return rc;
  }
  // The engine opens and closes the stream itself. The directories are tried in the same order as
  // in the first read.
  return read_object(info, dirs, &share);
}

u32 quarantine_upload_local(const char *hash, const char *url, const char *user,
                            const char *password, const char *archive_password, char *out,
                            size_t out_size) {
  return quarantine_upload(nullptr, nullptr, hash, url, user, password, archive_password, out,
                           out_size);
}
