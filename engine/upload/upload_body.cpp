// The exact length of a multipart body: every part's fixed text, its
// escaped names and its data, and the closing boundary line. Filling in the
// sizes the host owes the records happens here too, once per upload.
#include <sys/stat.h>

#include <cstring>

#include "engine/upload/upload.h"
#include "platform/charset.h"

namespace {

// Fixed text of a file part: "--" CRLF, the disposition line without its
// names, the content-type line, the blank line and the closing CRLF.
constexpr u64 kFileOverhead = 102;
constexpr u64 kFieldOverhead = 82;
constexpr u64 kClosingOverhead = 6;
constexpr size_t kPathSize = 4096;

bool is_file_part(u32 type) {
  return type == UPLOAD_PART_MEMORY_FILE || type == UPLOAD_PART_STORED_FILE ||
         type == UPLOAD_PART_STORED_RANGE_FILE || type == UPLOAD_PART_FILE ||
         type == UPLOAD_PART_RANGE_FILE;
}

const char *file_name_of(const upload_part &p) {
  switch (p.type) {
    case UPLOAD_PART_MEMORY_FILE:
      return reinterpret_cast<const char *>(p.slot[2]);
    case UPLOAD_PART_STORED_FILE:
    case UPLOAD_PART_FILE:
      return reinterpret_cast<const char *>(p.slot[1]);
    default:
      return reinterpret_cast<const char *>(p.slot[3]);
  }
}

// A range that does not fit the file is trimmed: an unreadable file gives
// offset and length 0, an offset past the end offset 0, a length reaching
// past the end length 0.
u64 range_length(upload_part *p) {
  const i64 size = upload_file_size(reinterpret_cast<const u16 *>(p->slot[2]));
  u64 offset = static_cast<u32>(p->slot[0]);
  u64 length = p->slot[1];
  if (size < 0) {
    offset = length = 0;
  } else {
    const u64 file_size = static_cast<u64>(size);
    if (offset > file_size) {
      offset = 0;
    }
    if (file_size - offset < length) length = 0;
  }
  p->slot[0] = offset;
  p->slot[1] = length;
  return length;
}

// The data length of a valid part, filling the host's slots; -1 when the
// part is invalid.
i64 data_length(upload_part *p) {
  switch (p->type) {
    case UPLOAD_PART_TEXT: {
      const char *text = reinterpret_cast<const char *>(p->slot[0]);
      if (!text) return -1;
      p->slot[1] = strlen(text);
      return static_cast<i64>(p->slot[1]);
    }
    case UPLOAD_PART_MEMORY_FILE:
    case UPLOAD_PART_MEMORY_FIELD:
      return static_cast<i64>(p->slot[1]);
    case UPLOAD_PART_STORED_FILE:
    case UPLOAD_PART_FILE: {
      const i64 size = upload_file_size(reinterpret_cast<const u16 *>(p->slot[0]));
      p->slot[2] = size < 0 ? 0 : static_cast<u64>(size);
      return static_cast<i64>(p->slot[2]);
    }
    case UPLOAD_PART_STORED_RANGE_FILE:
    case UPLOAD_PART_STORED_RANGE_FIELD:
    case UPLOAD_PART_RANGE_FILE:
      return static_cast<i64>(range_length(p));
    default:
      return -1;
  }
}

// The part's length in the body, or -1.
i64 part_length(upload_part *p, u64 boundary_length) {
  if (!p->name) return -1;
  const i64 data = data_length(p);
  if (data < 0) return -1;
  const u64 name = upload_escaped_length(p->name);
  if (!is_file_part(p->type))
    return static_cast<i64>(kFieldOverhead + boundary_length + name + static_cast<u64>(data));
  const char *file_name = file_name_of(*p);
  if (!file_name) return -1;
  return static_cast<i64>(kFileOverhead + boundary_length + name +
                          upload_escaped_length(file_name) + static_cast<u64>(data));
}

}  // namespace

size_t upload_escaped_length(const char *text) {
  size_t n = 0;
  for (const char *c = text; *c; ++c) n += (*c == '"' || *c == '\r' || *c == '\n') ? 3 : 1;
  return n;
}

void upload_escape(const char *text, char *out) {
  for (const char *c = text; *c; ++c) {
    const char *escaped = *c == '"' ? "%22" : *c == '\r' ? "%0D" : *c == '\n' ? "%0A" : nullptr;
    if (escaped) {
      memcpy(out, escaped, 3);
      out += 3;
    } else {
      *out++ = *c;
    }
  }
  *out = 0;
}

i64 upload_file_size(const u16 *path) {
  if (!path) return -1;
  char name[kPathSize];
  Utf16ToStr(path, name, sizeof name);
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= 0x80000000ll) return -1;
  return st.st_size;
}

u64 upload_body_length(upload_part *parts, u32 count, u64 boundary_length,
                       const upload_part *extra) {
  u64 total = 0;
  upload_part *p = parts;
  for (u32 i = 0; i < count; ++i, p = upload_next(p)) {
    if (p->size < sizeof(upload_part)) continue;
    const i64 length = part_length(p, boundary_length);
    if (length < 0) return static_cast<u64>(-1);
    total += static_cast<u64>(length);
  }
  if (extra) {
    upload_part copy = *extra;
    const i64 length = part_length(&copy, boundary_length);
    if (length < 0) return static_cast<u64>(-1);
    total += static_cast<u64>(length);
  }
  return total + kClosingOverhead + boundary_length;
}
