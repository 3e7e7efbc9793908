// Tagged parameter list: the option block of the file operations and of
// requests to the scanning engine. One contiguous block of entries
// {u32 tag, u32 length, length payload bytes} in host byte order without
// padding, newest entry first, ended by the zero entry {0, 0}.
#pragma once

#include <cstddef>

#include "platform/types.h"

// Header of the block's first entry; the rest of the block follows it.
// Entries after the first may sit at any byte offset.
struct param_list {
  u32 tag;
  u32 length;
};

// Tags in use.
enum : u32 {
  PARAM_TAG_ENCODED_NAME = 2,  // no payload: a file name converted from UTF-16
  PARAM_TAG_ID_B = 8,          // 8-byte object identifiers of engine requests
  PARAM_TAG_ID_A = 9,
  PARAM_TAG_OPT1 = 10,
  PARAM_TAG_OPT2 = 11,
  PARAM_TAG_OPT3 = 12,
  PARAM_TAG_STREAM = 22,       // name of a named stream of the file
};

// The list holding only the encoded-name entry: 16 bytes.
extern const param_list QOR_FILENAME_ATTR_ENCODED[2];

// Results: 0, 7009 buffer too small, 7010 invalid (NULL) argument, 7016 no
// such tag. The functions leave the per-thread last error alone.

// Writes an empty list (the terminator) into buf.
int ParamListInit(void *buf, size_t size);
// Bytes from the start through the terminator; 0 for NULL.
size_t ParamListSize(const param_list *list);
int ParamListHas(const param_list *list, u32 tag);
// First entry with the tag: its payload inside the list and its length.
int ParamListGet(const param_list *list, u32 tag, const void **data, size_t *length);
// Inserts the entry at the front when the block of size bytes holds it;
// otherwise the list is unchanged.
int ParamListAdd(param_list *list, size_t size, u32 tag, const void *data, u32 length);
// Removes the first entry with the tag.
int ParamListRemove(param_list *list, u32 tag);
// New list (freed with free) with 88 bytes of room beyond a copy of src, or
// an empty list for NULL src. With id_a and id_b both non-zero the ids follow
// as 8-byte entries, then each option that is not -1. Out of memory aborts.
param_list *ParamListNewWithIds(const param_list *src, u64 id_a, u64 id_b, u64 opt1, u64 opt2,
                                u64 opt3);
