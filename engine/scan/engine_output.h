// Readers of what the engine hands back after a scan: the query buffer of
// detection records and the modification list. Both come from a loaded
// module, so every size, offset and text is checked against the block it
// lies in before anything is read.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

// A query buffer never needs more than this; a larger request is refused.
constexpr u32 kQueryBufferMax = 16u << 20;

// One detection record: its code and its four texts (object name, threat
// name, action, information).
struct QueryRecord {
  u32 code = 0;
  std::u16string texts[4];
};

// The size the engine asked for in word 0 after a 7009: 0 when the block
// is too short to hold it or the size is above kQueryBufferMax.
u32 query_buffer_needed(const void *buf, size_t size);

// Reads every record of a filled query buffer of size bytes: true with the
// records, or false with own last error 10 and no records when the header,
// a record or a text (with its terminator) lies outside the block.
bool query_buffer_read(const void *buf, size_t size, std::vector<QueryRecord> *out);

// One entry of a modification list: data to insert at a position of the
// scanned object.
struct Modification {
  u32 position = 0;
  const u8 *data = nullptr;
  u32 length = 0;
};

// Reads a modification list of size bytes for an object of object_size
// bytes: true with its entries in order, or false with own last error 10
// and no entries when an entry or its data lies outside the block, or the
// positions decrease or pass the end of the object.
bool modification_list_read(const void *block, size_t size, u64 object_size,
                            std::vector<Modification> *out);
