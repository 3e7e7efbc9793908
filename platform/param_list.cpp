// Tagged parameter list operations. Entries sit at arbitrary byte offsets,
// so every header word is read and written through memcpy.
#include "platform/param_list.h"

#include <cstdlib>
#include <cstring>

#include "platform/oom.h"

namespace {

constexpr int kBufferTooSmall = 7009;
constexpr int kInvalidArgument = 7010;
constexpr int kNotFound = 7016;
// Bytes of tag and length together; the terminator, a zero header, takes the same 8.
constexpr size_t kHeader = 8;

u32 word_at(const u8 *p) {
  u32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

void put_header(u8 *p, u32 tag, u32 length) {
  memcpy(p, &tag, sizeof tag);
  memcpy(p + 4, &length, sizeof length);
}

// The header of the first entry with the tag, or none.
const u8 *find_entry(const param_list *list, u32 tag) {
  // The walk knows no block size: only a zero tag ends it, so every list must keep its terminator.
  const u8 *p = reinterpret_cast<const u8 *>(list);
  for (u32 t = word_at(p); t != 0; t = word_at(p)) {
    if (t == tag) return p;
    p += kHeader + word_at(p + 4);
  }
  return nullptr;
}

}  // namespace

// The second element is the terminator, which makes this a complete list that the functions here
// can walk.
const param_list QOR_FILENAME_ATTR_ENCODED[2] = {{PARAM_TAG_ENCODED_NAME, 0}, {0, 0}};

int ParamListInit(void *buf, size_t size) {
  // The size is tested first, so a null buf with a size below 8 gives 7009, not 7010.
  if (size < kHeader) return kBufferTooSmall;
  if (!buf) return kInvalidArgument;
  put_header(static_cast<u8 *>(buf), 0, 0);
  return 0;
}

size_t ParamListSize(const param_list *list) {
  if (!list) return 0;
  const u8 *start = reinterpret_cast<const u8 *>(list);
  const u8 *p = start;
  while (word_at(p) != 0) p += kHeader + word_at(p + 4);
  // The added header is the terminator: one entry with 5 payload bytes gives 8 + 5 + 8 = 21.
  return static_cast<size_t>(p - start) + kHeader;
}

int ParamListHas(const param_list *list, u32 tag) {
  return list && tag != 0 && find_entry(list, tag) ? 1 : 0;
}

int ParamListGet(const param_list *list, u32 tag, const void **data, size_t *length) {
  if (!list || !data || !length) return kInvalidArgument;
  const u8 *entry = tag != 0 ? find_entry(list, tag) : nullptr;
  if (!entry) return kNotFound;
  *data = entry + kHeader;
  *length = word_at(entry + 4);
  return 0;
}

int ParamListAdd(param_list *list, size_t size, u32 tag, const void *data, u32 length) {
  if (!list || tag == 0 || (!data && length != 0)) return kInvalidArgument;
  size_t used = ParamListSize(list);
  // used already counts the terminator, so only the new header and payload are added. An empty
  // list taking 5 bytes needs 8 + 5 + 8 = 21.
  if (size < used + length + kHeader) return kBufferTooSmall;
  u8 *p = reinterpret_cast<u8 *>(list);
  // Shifts the whole list, terminator included, to open a gap at the front. The ranges can
  // overlap, hence memmove.
  memmove(p + kHeader + length, p, used);
  put_header(p, tag, length);
  if (length != 0) memcpy(p + kHeader, data, length);
  return 0;
}

int ParamListRemove(param_list *list, u32 tag) {
  if (!list) return kInvalidArgument;
  u8 *entry = const_cast<u8 *>(tag != 0 ? find_entry(list, tag) : nullptr);
  if (!entry) return kNotFound;
  u8 *next = entry + kHeader + word_at(entry + 4);
  // Counts the bytes from the next entry through the terminator, so the shortened list stays
  // ended.
  size_t rest = ParamListSize(list) - static_cast<size_t>(next - reinterpret_cast<u8 *>(list));
  memmove(entry, next, rest);
  return 0;
}

param_list *ParamListNewWithIds(const param_list *src, u64 id_a, u64 id_b, u64 opt1, u64 opt2,
                                u64 opt3) {
  size_t used = ParamListSize(src);
  // Five entries of 8 + 8 bytes make 80, and the other 8 hold the terminator when src is null. The
  // adds below therefore always fit, and their results need no check.
  size_t size = used + 88;
  param_list *list = static_cast<param_list *>(malloc(size));
  if (!list) qor_out_of_memory();
  if (src)
    memcpy(list, src, used);
  else
    ParamListInit(list, size);
  // If either id is zero the options are dropped too. Each add goes to the front, so the finished
  // list runs from the last option back to id_b, id_a and then the entries of src.
  if (id_a != 0 && id_b != 0) {
    ParamListAdd(list, size, PARAM_TAG_ID_A, &id_a, sizeof id_a);
    ParamListAdd(list, size, PARAM_TAG_ID_B, &id_b, sizeof id_b);
    const u64 none = static_cast<u64>(-1);
    if (opt1 != none) ParamListAdd(list, size, PARAM_TAG_OPT1, &opt1, sizeof opt1);
    if (opt2 != none) ParamListAdd(list, size, PARAM_TAG_OPT2, &opt2, sizeof opt2);
    if (opt3 != none) ParamListAdd(list, size, PARAM_TAG_OPT3, &opt3, sizeof opt3);
  }
  return list;
}
