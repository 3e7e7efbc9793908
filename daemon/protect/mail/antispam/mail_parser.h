// AsMailParser: a streaming parser for Internet mail. It reads a message
// from an AsDataContainer in chunks, cuts it into lines, recognises header
// fields, follows the multipart structure and builds a tree of nodes in its
// own arena, reporting progress to one callback through numbered events.
// Anomalies are flag bits, never errors.
#pragma once

#include <cstddef>

#include "daemon/protect/mail/antispam/body_decoders.h"
#include "daemon/protect/mail/antispam/data_container.h"
#include "platform/types.h"

class AsMailParser;

enum : u8 {
  AS_NODE_MESSAGE = 0,
  AS_NODE_MESSAGE_HEADER = 1,
  AS_NODE_PART = 2,
  AS_NODE_PART_HEADER = 3,
  AS_NODE_FIELD = 4,
  AS_NODE_LEAF = 5,
  AS_NODE_MULTIPART = 6,
};

enum : u8 {
  AS_NODE_PARTIAL = 1,
  AS_NODE_OPEN = 2,
  AS_NODE_ABNORMAL = 4,
  AS_NODE_NOT_DECODED = 8,
};

enum { AS_FIELD_IDS = 47 };

struct AsMailNode {
  u8 type;
  u8 flags;
  u32 start;
  u32 end;
  AsMailNode *parent;
};

struct AsRange {
  const char *start;
  const char *end;
};

struct AsBoundary;

// Items of an address field, in value order.
enum : u32 { AS_ITEM_GROUP_START = 1, AS_ITEM_GROUP_END = 2, AS_ITEM_ADDRESS = 3 };

struct AsFieldItem {
  u32 kind;
  AsFieldItem *next;
};

struct AsGroupItem : AsFieldItem {
  AsRange name;  // into the item's own copy; empty for a group end
};

struct AsAddressItem : AsFieldItem {
  AsRange name, local, domain;  // into the item's own zero-terminated copies
  u16 kind_word;  // bits 0-3 the field's address kind, bit 4 a syntax problem
};

struct AsHeaderField : AsMailNode {
  char *text;
  char *text_end;
  AsHeaderField *next;
  u8 field_flags;
  u8 id;
  u16 leading_white;
  u16 name_length;
  u16 value_offset;
  AsFieldItem *first_item;
};

struct AsHeaderSection : AsMailNode {
  u8 mime_info;     // bits 0-1 MIME-Version state, 2 type, 3 encoding, 4 disposition done, 5-7 encoding
  u8 content_type;  // bits 0-2 major type, 3-7 subtype
  u8 disposition;
  AsRange boundary;
  AsRange file_name;
  AsRange name;
  AsHeaderField *first_field;
  AsBoundary *boundary_entry;  // the boundary-stack entry its Content-Type pushed
};

struct AsRetained {
  AsRetained *older;
  u32 size;
  u8 *data() { return reinterpret_cast<u8 *>(this + 1); }
};

struct AsLeafBody : AsMailNode {
  AsRetained *first_retained;
  AsRetained *last_retained;
  u8 encoding_anomalies;  // AS_BODY_* bits
};

struct AsMessage : AsMailNode {
  AsHeaderSection *header;
  AsMailNode *body;
};

struct AsPart : AsMailNode {
  u8 kind;  // 0 preamble, 1 body part, 2 epilogue
  AsHeaderSection *header;
  AsMailNode *body;
  AsPart *next;
};

struct AsMultipart : AsMailNode {
  AsPart *first_part;
};

struct AsDecodeState {
  u8 *data;
  u8 *data_end;
  u32 encoding;  // 0 unknown, 1 7bit, 2 8bit, 3 binary, 4 quoted-printable, 5 base64
  u32 longest_line;
  u8 first_chunk;
  u8 last_chunk;
  u8 invalid;
  u8 not_retained;
  u8 want_data;  // set by the callback at event 12
  u8 retain;     // at event 13
  u8 release;    // at event 14
  AsQpState qp;
  AsBase64State base64;
};

struct AsMailEvent {
  AsMailParser *parser;
  u32 code;
  AsMailNode *node;
  AsHeaderSection *header;
  AsDecodeState *decode;
};

using AsMailCallback = int (*)(AsMailEvent *);

struct AsBoundary {
  const char *start;  // null: never matches
  const char *end;
  AsBoundary *next;   // the outer entry
  u8 closed;
};

struct AsLine {
  u32 state;  // 0 none, 1 ordinary, 2 delimiter, 3 closing delimiter
  size_t start, end;  // in the read buffer, terminators included
  u32 start_offset, end_offset;
  u8 leading_kind, trailing_kind;
  u8 truncated;
  AsBoundary *entry;
};

struct AsArenaChunk;

class AsMailParser {
 public:
  // Nesting of multiparts and embedded messages past this depth is taken
  // as a leaf body, so hostile mail cannot exhaust the stack.
  static constexpr int kMaxDepth = 64;
  // Arena, retained chunks and decode buffer of one parse, together.
  static constexpr u32 kMemoryCap = 64u << 20;

  AsMailParser();
  ~AsMailParser();
  AsMailParser(const AsMailParser &) = delete;
  AsMailParser &operator=(const AsMailParser &) = delete;

  int Allocate(u32 read_buffer_size, u32 first_chunk_size);
  int Parse(AsDataContainer *container, AsMailCallback callback);
  void Restart();
  int RestartIfParsed();
  void Release();
  void ReleaseAndCheck();
  u32 BytesRead() const { return total_read_; }

  // Usage statistics, five values each: arena bytes used, arena bytes
  // allocated, retained decoded bytes, memory in use, peak memory in use.
  void CurrentUsage(u32 out[5]) const;
  void MinimumUsage(u32 out[5]) const;  // 0 before the first parse
  void MaximumUsage(u32 out[5]) const;
  void AverageUsage(u32 out[5]) const;

  // Levels: low nibble for the first field of an id in a section, high
  // nibble for further ones.
  void RaiseLevel(u8 id, u8 first, u8 further);
  void SetLevel(u8 id, u8 first, u8 further);
  void SetAllLevels(u8 first, u8 further);
  void CopyLevels(const u8 levels[AS_FIELD_IDS]);
  bool LevelAtLeast(bool first, u8 id, u8 n) const;

  // Configuration, set by the caller before Allocate.
  u8 levels[AS_FIELD_IDS] = {};
  u32 read_chunk = 4096;
  u32 first_threshold = 0;
  u32 second_threshold = 0;
  u32 max_body_line = 2000;
  u32 max_header_line = 1000;
  u32 decode_buffer_size = 8000;
  u32 arena_chunk = 2048;
  u32 user_value = 0;

  // Results of the last parse.
  u8 line_flags = 0;
  u8 header_flags = 0;
  u8 message_flags = 0;
  AsMessage *root = nullptr;
  u32 received_count = 0;
  u16 received_checksums[5] = {};
  u32 memory_in_use() const { return memory_in_use_; }
  u32 peak_memory_in_use() const { return peak_memory_; }

 private:
  friend class AsHeaderReader;
  // Accounting overhead of every arena and retained chunk.
  static constexpr u32 kChunkOverhead = 27;
  // Room before the collected chunk in the decode buffer, so that base64
  // output that runs ahead of its input never overwrites unread bytes.
  static constexpr u32 kDecodeHeadroom = 3;
  // Arena and accounting.
  void *ArenaAlloc(size_t n);
  char *ArenaCopy(const char *start, size_t n);
  template <typename T> T *NewNode(u8 type, AsMailNode *parent);
  void *Charge(size_t n);
  void FreeRetained(AsRetained *down_to);

  // Reading.
  u32 Raise(u32 code, AsMailNode *node, AsHeaderSection *header = nullptr,
            AsDecodeState *decode = nullptr);
  u32 Fill(size_t need);
  u32 ReadRaw(bool header_mode, u32 max, AsLine *line, u32 initial_count);
  u32 ReadLine(bool header_mode);
  u32 BoundaryCheck();
  u32 Consume();
  bool LineEmpty(const AsLine &line) const;
  void PushBoundary(const char *start, const char *end, AsHeaderSection *owner);
  void PopBoundary(AsBoundary *own);
  u32 LineOffset() const;

  // Structure.
  u32 ParseMessage(AsMailNode **slot, AsMailNode *parent);
  u32 ParseHeader(AsHeaderSection **slot, u8 type, AsMailNode *owner);
  u32 ReadField(AsHeaderSection *section, bool *dropped, AsHeaderField **stored);
  u32 StartBody(AsHeaderSection *header, bool *has_body);
  u32 ParseBody(AsMailNode **slot, AsHeaderSection *header, AsMailNode *parent);
  u32 ParseMultipart(AsMailNode **slot, AsHeaderSection *header, AsMailNode *parent);
  u32 ParseLeaf(AsMailNode **slot, AsHeaderSection *header, AsMailNode *parent);
  u32 DeliverChunk(AsLeafBody *leaf, AsHeaderSection *header, AsDecodeState *state,
                   size_t used);
  void Finish(AsMailNode *node, u8 partial, u8 abnormal);

  AsMailCallback callback_ = nullptr;
  AsMailEvent event_ = {};
  AsDataContainer *container_ = nullptr;
  u32 total_read_ = 0;
  u8 *buffer_ = nullptr;
  size_t buffer_size_ = 0;
  size_t cursor_ = 0, data_end_ = 0, pin_ = 0;
  u8 *decode_ = nullptr;
  u32 decode_size_ = 0;
  u32 memory_in_use_ = 0, peak_memory_ = 0, parse_memory_ = 0;
  u8 threshold_state_ = 0;
  u8 seen_[6] = {};
  AsLine current_ = {}, lookahead_ = {};
  u32 stream_offset_ = 0;
  u32 delivered_ = 0;
  bool current_text_ = false;  // the current line's bytes are in the buffer
  bool last_cut_ = false;
  bool parsed_ = false;
  int depth_ = 0;
  u32 parse_count_ = 0;
  u32 usage_min_[5] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  u32 usage_max_[5] = {};
  u64 usage_total_[5] = {};
  AsArenaChunk *arena_ = nullptr;  // newest first
  AsRetained *retained_ = nullptr;  // newest first
  AsBoundary *boundaries_ = nullptr;  // innermost first
};

// Names of the MIME major types and subtypes; "unknown" for 0.
const char *MajorTypeName(unsigned n);
const char *SubtypeName(unsigned n);
// First stored field of that id in the section, or none.
AsHeaderField *FindHeader(AsHeaderSection *section, u8 id);
AsRange FieldName(const AsHeaderField *field);
AsRange FieldValue(const AsHeaderField *field);
