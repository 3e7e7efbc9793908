// The mail parser's memory, line reader and multipart structure walk. The
// header side lives in header_fields.cpp.
#include "daemon/protect/mail/antispam/mail_parser.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "daemon/protect/mail/antispam/as_result.h"

// Turns the bytes of a container into a tree of messages, parts and leaf bodies, and reports each
// stage to a callback by number. Fill loads one buffer, ReadRaw cuts lines from it, and ReadLine
// holds one line in current_ while BoundaryCheck looks for a delimiter behind it; Consume moves
// on. ParseMessage, ParseBody and ParseMultipart recurse on top of this, and ParseLeaf reads the
// lines. Nodes live in a chain of arena chunks, so the tree lasts until the next Restart or
// Release. Allocate has to succeed before Parse.
struct AsArenaChunk {
  AsArenaChunk *older;
  AsArenaChunk *newer;
  size_t size;
  size_t used;
  u8 *data() { return reinterpret_cast<u8 *>(this + 1); }
};

namespace {

// Kind 1 is a lone CR, 2 a lone LF, 3 the pair CR LF, and 0 a line that ended without a
// terminator.
u32 TerminatorLength(u8 kind) { return kind == 3 ? 2 : kind ? 1 : 0; }

}  // namespace

AsMailParser::AsMailParser() { Restart(); }

AsMailParser::~AsMailParser() {
  // Restart gives back the retained chunks and all arena chunks but the oldest, which the loop
  // below frees.
  Restart();
  free(buffer_);
  free(decode_);
  while (arena_) {
    AsArenaChunk *older = arena_->older;
    free(arena_);
    arena_ = older;
  }
}

// Checks the cap and allocates but does not update memory_in_use_; the caller adds its share after
// success, so a throw leaves the count as it was. The read buffer does not count towards the cap.
void *AsMailParser::Charge(size_t n) {
  u64 in_parse = static_cast<u64>(memory_in_use_) - buffer_size_ + n;
  if (in_parse > kMemoryCap) throw AS_result(AS_NO_MEMORY);
  void *block = malloc(n);
  if (!block) throw AS_result(AS_NO_MEMORY);
  return block;
}

void *AsMailParser::ArenaAlloc(size_t n) {
  // Rounds up to a multiple of 8 to keep later blocks aligned: 13 becomes 20 & ~7 = 16.
  n = (n + 7) & ~static_cast<size_t>(7);
  if (!arena_ || arena_->size - arena_->used < n) {
    // A request larger than the usual chunk gets a chunk of its own size. The unused tail of the
    // previous chunk is left behind until Restart.
    size_t size = n > arena_chunk ? n : arena_chunk;
    auto *chunk = static_cast<AsArenaChunk *>(Charge(sizeof(AsArenaChunk) + size));
    *chunk = {arena_, nullptr, size, 0};
    if (arena_) arena_->newer = chunk;
    arena_ = chunk;
    memory_in_use_ += static_cast<u32>(size) + kChunkOverhead;
    if (memory_in_use_ > peak_memory_) peak_memory_ = memory_in_use_;
  }
  void *at = arena_->data() + arena_->used;
  arena_->used += n;
  // NewNode and ArenaCopy rely on the zeroes: no constructor runs for a node, and the extra byte
  // of a copy becomes its terminating null.
  memset(at, 0, n);
  return at;
}

char *AsMailParser::ArenaCopy(const char *start, size_t n) {
  char *copy = static_cast<char *>(ArenaAlloc(n + 1));
  memcpy(copy, start, n);
  return copy;
}

template <typename T>
T *AsMailParser::NewNode(u8 type, AsMailNode *parent) {
  T *node = static_cast<T *>(ArenaAlloc(sizeof(T)));
  node->type = type;
  // A node starts out with all three marks, so one whose parse stops early stays marked; Finish
  // clears them on success.
  node->flags = AS_NODE_PARTIAL | AS_NODE_OPEN | AS_NODE_ABNORMAL;
  node->parent = parent;
  return node;
}

// The template body is visible in this source file alone, so node types created from other source
// files need an explicit instantiation here.
template AsHeaderSection *AsMailParser::NewNode<AsHeaderSection>(u8, AsMailNode *);
template AsHeaderField *AsMailParser::NewNode<AsHeaderField>(u8, AsMailNode *);

// Frees from the newest chunk back to down_to, that one included. With null, or a chunk that is
// not in the list, the whole list goes.
void AsMailParser::FreeRetained(AsRetained *down_to) {
  while (retained_) {
    AsRetained *chunk = retained_;
    retained_ = chunk->older;
    memory_in_use_ -= chunk->size + kChunkOverhead;
    free(chunk);
    if (chunk == down_to) break;
  }
}

// Drops the previous tree and all parse state, but keeps the oldest arena chunk and the read
// buffer for the next parse. Levels and usage statistics are not touched.
void AsMailParser::Restart() {
  while (arena_ && arena_->older) {
    AsArenaChunk *older = arena_->older;
    memory_in_use_ -= static_cast<u32>(arena_->size) + kChunkOverhead;
    free(arena_);
    arena_ = older;
  }
  if (arena_) {
    arena_->used = 0;
    arena_->newer = nullptr;
  }
  FreeRetained(nullptr);
  root = nullptr;
  line_flags = header_flags = message_flags = 0;
  received_count = 0;
  memset(received_checksums, 0, sizeof received_checksums);
  // Boundary entries are arena memory, so the list has to be dropped together with the chunks.
  boundaries_ = nullptr;
  current_ = {};
  lookahead_ = {};
  threshold_state_ = 0;
  callback_ = nullptr;
  container_ = nullptr;
  total_read_ = stream_offset_ = delivered_ = 0;
  cursor_ = data_end_ = pin_ = 0;
  depth_ = 0;
  parsed_ = false;
  peak_memory_ = memory_in_use_;
}

// parsed_ is set at the end of Parse even when it failed, and Restart clears it, so a second call
// in a row returns AS_INTERNAL.
int AsMailParser::RestartIfParsed() {
  if (!parsed_) return AS_INTERNAL;
  Restart();
  return 0;
}

int AsMailParser::Allocate(u32 read_buffer_size, u32 first_chunk_size) {
  Release();
  u32 longest = max_header_line > max_body_line ? max_header_line : max_body_line;
  // Room for a held header line plus the next line and a margin. With a header limit of 1000 and a
  // body limit of 2000 the buffer needs 1000 + 2000 + 300 = 3300 bytes, so the limits must be set
  // before this call.
  if (read_buffer_size < max_header_line + longest + 300) return AS_INTERNAL;
  buffer_ = static_cast<u8 *>(malloc(read_buffer_size));
  if (!buffer_) return AS_NO_MEMORY;
  buffer_size_ = read_buffer_size;
  memory_in_use_ += read_buffer_size;
  size_t size = first_chunk_size ? first_chunk_size : arena_chunk;
  arena_ = static_cast<AsArenaChunk *>(malloc(sizeof(AsArenaChunk) + size));
  // The read buffer stays allocated on this failure; Parse refuses to run without an arena, and
  // the next Release frees the buffer.
  if (!arena_) return AS_NO_MEMORY;
  *arena_ = {nullptr, nullptr, size, 0};
  memory_in_use_ += static_cast<u32>(size) + kChunkOverhead;
  if (memory_in_use_ > peak_memory_) peak_memory_ = memory_in_use_;
  return 0;
}

void AsMailParser::Release() {
  // The result is ignored because having nothing parsed is normal here, as on the first Allocate.
  RestartIfParsed();
  if (buffer_) {
    free(buffer_);
    memory_in_use_ -= static_cast<u32>(buffer_size_);
    buffer_ = nullptr;
    buffer_size_ = 0;
  }
  // After a restart a single chunk is left, so a second one means the bookkeeping is broken.
  if (arena_ && arena_->older) throw AS_result(AS_INTERNAL);
  if (arena_) {
    memory_in_use_ -= static_cast<u32>(arena_->size) + kChunkOverhead;
    free(arena_);
    arena_ = nullptr;
  }
  if (decode_) {
    free(decode_);
    memory_in_use_ -= decode_size_ + kDecodeHeadroom;
    decode_ = nullptr;
    decode_size_ = 0;
  }
}

void AsMailParser::ReleaseAndCheck() {
  Release();
  if (memory_in_use_ != 0) throw AS_result(AS_INTERNAL);
}

// Each level byte holds the first occurrence's level in its low four bits and that of further ones
// in its high four. Values only go up: 0x35 raised with (4, 4) keeps the 5, lifts the 3 and
// becomes 0x45.
void AsMailParser::RaiseLevel(u8 id, u8 first, u8 further) {
  if (id >= AS_FIELD_IDS) return;
  u8 low = levels[id] & 0x0F, high = levels[id] >> 4;
  if (first > low) low = first & 0x0F;
  if (further > high) high = further & 0x0F;
  levels[id] = static_cast<u8>(high << 4 | low);
}

void AsMailParser::SetLevel(u8 id, u8 first, u8 further) {
  // Both levels must lie in 0 to 15, since a larger first would carry into the other half of the
  // byte.
  if (id < AS_FIELD_IDS) levels[id] = static_cast<u8>(further * 16 + first);
}

void AsMailParser::SetAllLevels(u8 first, u8 further) {
  memset(levels, further * 16 + first, sizeof levels);
}

void AsMailParser::CopyLevels(const u8 table[AS_FIELD_IDS]) {
  memcpy(levels, table, sizeof levels);
}

bool AsMailParser::LevelAtLeast(bool first, u8 id, u8 n) const {
  if (id >= AS_FIELD_IDS) return false;
  // The high half can be compared without a shift because the low half adds at most 15: 0x45 is
  // 69, which reaches 16 * 4 = 64 but not 16 * 5 = 80.
  return first ? (levels[id] & 0x0F) >= n : levels[id] >= 16 * n;
}

// Without a callback the parse simply goes on. A non-zero answer becomes the result and stops it.
// event_ is one shared member, overwritten by the next Raise.
u32 AsMailParser::Raise(u32 code, AsMailNode *node, AsHeaderSection *header,
                        AsDecodeState *decode) {
  if (!callback_) return 0;
  event_ = {this, code, node, header, decode};
  return static_cast<u32>(callback_(&event_));
}

int AsMailParser::Parse(AsDataContainer *container, AsMailCallback callback) {
  if (!arena_ || !buffer_) return AS_INTERNAL;
  Restart();
  callback_ = callback;
  container_ = container;
  u32 result = 0;
  try {
    result = Raise(0, nullptr);
    if (!result) {
      AsMailNode *top = nullptr;
      result = ParseMessage(&top, nullptr);
      // Set even when ParseMessage returned an error code, so a partial tree can be inspected;
      // after an exception root stays null.
      root = static_cast<AsMessage *>(top);
    }
  } catch (const AS_result &failure) {
    result = failure.code();
  } catch (...) {
    result = AS_UNEXPECTED;
  }
  try {
    // Event 17 is raised after failures too, and its answer counts only if nothing went wrong
    // earlier.
    u32 last = Raise(17, nullptr);
    if (!result) result = last;
  } catch (...) {
    if (!result) result = AS_UNEXPECTED;
  }
  u32 usage[5];
  CurrentUsage(usage);
  parse_count_++;
  for (int i = 0; i < 5; i++) {
    if (usage[i] < usage_min_[i]) usage_min_[i] = usage[i];
    if (usage[i] > usage_max_[i]) usage_max_[i] = usage[i];
    usage_total_[i] += usage[i];
  }
  parsed_ = true;
  return static_cast<int>(result);
}

// Fills out, in order, with arena bytes used, arena bytes allocated, retained bytes, total memory
// in use and its peak.
void AsMailParser::CurrentUsage(u32 out[5]) const {
  u32 used = 0, allocated = 0, retained = 0;
  for (const AsArenaChunk *chunk = arena_; chunk; chunk = chunk->older) {
    used += static_cast<u32>(chunk->used);
    allocated += static_cast<u32>(chunk->size);
  }
  for (const AsRetained *chunk = retained_; chunk; chunk = chunk->older) retained += chunk->size;
  out[0] = used;
  out[1] = allocated;
  out[2] = retained;
  out[3] = memory_in_use_;
  out[4] = peak_memory_;
}

void AsMailParser::MinimumUsage(u32 out[5]) const {
  // 0xFFFFFFFF marks a minimum that has not been recorded yet and is reported as 0.
  for (int i = 0; i < 5; i++) out[i] = usage_min_[i] == 0xFFFFFFFF ? 0 : usage_min_[i];
}

void AsMailParser::MaximumUsage(u32 out[5]) const { memcpy(out, usage_max_, sizeof usage_max_); }

void AsMailParser::AverageUsage(u32 out[5]) const {
  for (int i = 0; i < 5; i++)
    out[i] = parse_count_ ? static_cast<u32>(usage_total_[i] / parse_count_) : 0;
}

// --- reading ---

u32 AsMailParser::Fill(size_t need) {
  // Loops because a read may deliver less than asked. Thresholds are looked at just before a read,
  // and if both are passed at once, event 16 is raised and 15 is skipped.
  while (data_end_ - cursor_ < need) {
    if (second_threshold && threshold_state_ <= 1 && delivered_ >= second_threshold) {
      threshold_state_ = 2;
      if (u32 r = Raise(16, nullptr)) return r;
    } else if (first_threshold && threshold_state_ == 0 && delivered_ >= first_threshold) {
      threshold_state_ = 1;
      if (u32 r = Raise(15, nullptr)) return r;
    }
    // Compaction: the held line's text, then everything from the pin on.
    size_t to = 0;
    // With a held line at 100 to 150, the pin at 160 and data up to 400, the line moves to 0 to
    // 50, the pin to 50 and the data end to 290. Buffer positions kept elsewhere become stale
    // here.
    if (current_.state == 1 && current_text_ && current_.end <= pin_) {
      size_t length = current_.end - current_.start;
      memmove(buffer_, buffer_ + current_.start, length);
      current_.start = 0;
      current_.end = length;
      to = length;
    }
    if (pin_ > to) {
      size_t shift = pin_ - to;
      memmove(buffer_ + to, buffer_ + pin_, data_end_ - pin_);
      cursor_ -= shift;
      data_end_ -= shift;
      pin_ = to;
    }
    size_t free_space = buffer_size_ - data_end_;
    // What is held and pinned fills the buffer, so no further byte can be read.
    if (free_space == 0) return AS_NO_MEMORY;
    size_t missing = need - (data_end_ - cursor_);
    size_t request = missing > read_chunk ? missing : read_chunk;
    if (request > free_space) request = free_space;
    u32 got = 0;
    if (!container_ || !container_->Read(buffer_ + data_end_, static_cast<u32>(request), &got))
      return AS_READ_FAILED;
    // Fewer than need bytes may still lie ahead of the cursor, so callers that look ahead check
    // what is there after this code.
    if (got == 0) return AS_END_OF_DATA;
    if (memchr(buffer_ + data_end_, 0, got)) line_flags |= 0x10;
    total_read_ += got;
    delivered_ += got;
    data_end_ += got;
  }
  return 0;
}

// Reads one line, in header mode together with its continuation lines. A max of 0 means discard:
// no text is kept and no limit applies. initial_count is the number of characters of this physical
// line already consumed, so that its length is still judged as a whole.
u32 AsMailParser::ReadRaw(bool header_mode, u32 max, AsLine *line, u32 initial_count) {
  bool discard = max == 0;
  pin_ = cursor_;
  line->start_offset = stream_offset_;
  u32 physical = initial_count, total = 0;
  bool any = false;
  u8 kind = 0;
  last_cut_ = false;
  auto advance = [this] {
    cursor_++;
    stream_offset_++;
  };
  auto length_flags = [this](u32 count) {
    // 998 and 78 are the hard and the recommended line limit of the Internet mail format,
    // terminator excluded. A line of 100 characters sets 0x04, one of 1000 sets both 0x04 and
    // 0x08.
    if (count > 998) line_flags |= 0x0C;
    else if (count > 78) line_flags |= 0x04;
  };
  auto refill = [&](size_t need) {
    // Moving the pin along lets Fill overwrite discarded text, so a discarded line may be longer
    // than the buffer.
    if (discard) pin_ = cursor_;
    return Fill(need);
  };
  for (;;) {
    if (cursor_ == data_end_) {
      u32 r = refill(1);
      if (r == AS_END_OF_DATA) {
        if (!any) return r;
        // An unterminated last line is delivered like a terminated one.
        kind = 0;
        length_flags(physical);
        break;
      }
      if (r) return r;
    }
    u8 c = buffer_[cursor_];
    if (c != '\n' && c != '\r') {
      advance();
      any = true;
      physical++;
      total++;
      if (max && total >= max) {
        last_cut_ = true;
        kind = 0;
        length_flags(physical);
        break;
      }
      continue;
    }
    advance();
    any = true;
    kind = 2;
    if (c == '\r') {
      kind = 1;
      // A CR at the end of the loaded data could be half of a CR LF pair, so one more byte is
      // needed to decide.
      if (cursor_ == data_end_) {
        u32 r = refill(1);
        if (r && r != AS_END_OF_DATA) return r;
      }
      if (cursor_ < data_end_ && buffer_[cursor_] == '\n') {
        advance();
        kind = 3;
      }
    }
    length_flags(physical);
    // The first terminator kind of the parse is remembered in the low two bits; a later header
    // line with another kind sets 0x20.
    if ((line_flags & 3) == 0) line_flags |= kind;
    else if (header_mode && (line_flags & 3) != kind) header_flags |= 0x20;
    // An empty header line ends here without a look at the next byte, so a body that starts with a
    // blank is not taken for a continuation.
    if (!header_mode || total == 0) break;
    if (cursor_ == data_end_) {
      u32 r = refill(1);
      if (r == AS_END_OF_DATA) break;
      if (r) return r;
    }
    if (buffer_[cursor_] != ' ' && buffer_[cursor_] != '\t') break;
    // The length check is per physical line and starts again, while total runs on over the whole
    // folded field, terminators included.
    physical = 0;
    total += TerminatorLength(kind);
    if (max && total >= max) {
      last_cut_ = true;
      kind = 0;
      break;
    }
  }
  line->start = discard ? cursor_ : pin_;
  line->end = cursor_;
  line->end_offset = stream_offset_;
  line->trailing_kind = kind;
  if (discard) pin_ = cursor_;
  return 0;
}

// Repeated calls return the same held line until Consume. A held delimiter, state 2 for an opening
// and 3 for a closing one, gives AS_DELIMITER instead.
u32 AsMailParser::ReadLine(bool header_mode) {
  if (current_.state == 1) return 0;
  if (current_.state >= 2) return AS_DELIMITER;
  current_ = {};
  u32 max = header_mode ? max_header_line : max_body_line;
  u32 r = ReadRaw(header_mode, max, &current_, 0);
  if (r) return r;
  current_.state = 1;
  current_text_ = max != 0;
  if (header_mode && last_cut_) {
    current_.truncated = 1;
    AsLine rest = {};
    // Skips the rest of a line that was too long. Its text stays cut, but end_offset moves on so
    // that stream offsets cover the whole line.
    r = ReadRaw(true, 0, &rest, static_cast<u32>(current_.end - current_.start));
    if (r == 0) current_.end_offset = rest.end_offset;
    else if (r != AS_END_OF_DATA) {
      current_.state = 0;
      return r;
    }
  }
  // Fill preserves a held line only if it ends at or before the pin.
  pin_ = cursor_;
  return BoundaryCheck();
}

// Looks for a delimiter right behind the held line before that line is handed out, since a match
// takes away the line's terminator. The list is searched from the innermost boundary outwards.
u32 AsMailParser::BoundaryCheck() {
  if (!boundaries_) return 0;
  pin_ = cursor_;
  u32 r = Fill(2);
  if (r && r != AS_END_OF_DATA) return r;
  if (data_end_ - cursor_ < 2 || buffer_[cursor_] != '-' || buffer_[cursor_ + 1] != '-')
    return 0;
  for (AsBoundary *entry = boundaries_; entry; entry = entry->next) {
    if (entry->closed || !entry->start) continue;
    size_t length = static_cast<size_t>(entry->end - entry->start);
    // Two dashes, the boundary and perhaps two closing dashes; near the end of the data fewer
    // bytes may be present, hence the checks on available.
    r = Fill(length + 4);
    if (r && r != AS_END_OF_DATA) return r;
    size_t available = data_end_ - cursor_;
    if (available < length + 2 || memcmp(buffer_ + cursor_ + 2, entry->start, length) != 0)
      continue;
    bool closing = available >= length + 4 && buffer_[cursor_ + length + 2] == '-' &&
                   buffer_[cursor_ + length + 3] == '-';
    lookahead_ = {};
    lookahead_.state = closing ? 3 : 2;
    lookahead_.entry = entry;
    lookahead_.start_offset = stream_offset_;
    size_t taken = length + (closing ? 4 : 2);
    cursor_ += taken;
    stream_offset_ += static_cast<u32>(taken);
    if (closing) {
      // Closing an outer multipart also closes those nested in it, so their delimiters no longer
      // match.
      for (AsBoundary *inner = boundaries_; inner != entry; inner = inner->next)
        inner->closed = 1;
      entry->closed = 1;
    }
    AsLine rest = {};
    r = ReadRaw(false, 0, &rest, static_cast<u32>(taken));
    if (r && r != AS_END_OF_DATA) return r;
    lookahead_.end_offset = stream_offset_;
    lookahead_.trailing_kind = r ? 0 : rest.trailing_kind;
    // The terminator before a delimiter belongs to the delimiter.
    u32 cut = TerminatorLength(current_.trailing_kind);
    // For "one" with CR LF at offsets 100 to 105, followed by a delimiter, the line shrinks to 100
    // to 103 and the delimiter starts at 103.
    if (current_.state == 1 && current_text_) current_.end -= cut;
    current_.end_offset -= cut;
    lookahead_.start_offset -= cut;
    lookahead_.leading_kind = current_.trailing_kind;
    current_.trailing_kind = 0;
    pin_ = cursor_;
    return 0;
  }
  return 0;
}

u32 AsMailParser::Consume() {
  if (current_.state == 0) return 0;
  if (lookahead_.state == 0) {
    current_ = {};
    pin_ = cursor_;
    return 0;
  }
  // The delimiter found ahead becomes the current item, and the check runs again because another
  // delimiter may follow it directly.
  current_ = lookahead_;
  current_text_ = false;
  lookahead_ = {};
  return BoundaryCheck();
}

// Works on stream offsets rather than text, because text is not kept when the line limit is 0.
bool AsMailParser::LineEmpty(const AsLine &line) const {
  return line.end_offset - line.start_offset ==
         TerminatorLength(line.leading_kind) + TerminatorLength(line.trailing_kind);
}

u32 AsMailParser::LineOffset() const {
  return current_.state ? current_.start_offset : stream_offset_;
}

// Keeps the pointers and not a copy, so the boundary text must outlive the entry.
void AsMailParser::PushBoundary(const char *start, const char *end, AsHeaderSection *owner) {
  auto *entry = static_cast<AsBoundary *>(ArenaAlloc(sizeof(AsBoundary)));
  entry->start = start;
  entry->end = end;
  entry->next = boundaries_;
  boundaries_ = entry;
  owner->boundary_entry = entry;
}

void AsMailParser::PopBoundary(AsBoundary *own) {
  bool found = false;
  // The search comes first because the loop below would run off the end of the list if own were
  // missing. Entries pushed after own are dropped with it.
  for (AsBoundary *entry = boundaries_; entry; entry = entry->next) found |= entry == own;
  if (!found) throw AS_result(AS_INTERNAL);
  while (boundaries_ != own) boundaries_ = boundaries_->next;
  boundaries_ = own->next;
}

// --- structure ---

void AsMailParser::Finish(AsMailNode *node, u8 partial, u8 abnormal) {
  node->flags = static_cast<u8>((node->flags & ~(AS_NODE_PARTIAL | AS_NODE_OPEN | AS_NODE_ABNORMAL)) |
                                (partial ? AS_NODE_PARTIAL : 0) | (abnormal ? AS_NODE_ABNORMAL : 0));
}

namespace {

u8 FlagOf(const AsMailNode *node, u8 bit) { return node && (node->flags & bit) ? 1 : 0; }

}  // namespace

u32 AsMailParser::ParseMessage(AsMailNode **slot, AsMailNode *parent) {
  bool top = parent == nullptr;
  auto *message = NewNode<AsMessage>(AS_NODE_MESSAGE, parent);
  *slot = message;
  message->start = LineOffset();
  u32 r = Raise(top ? 1 : 4, message);
  if (!r) r = ParseHeader(&message->header, AS_NODE_MESSAGE_HEADER, message);
  if (!r) r = Raise(top ? 2 : 5, message);
  if (!r) r = ParseBody(&message->body, message->header, message);
  message->end = LineOffset();
  if (!r) {
    const AsMailNode *header = message->header, *body = message->body;
    // A message without a header or a body counts as both partial and abnormal; otherwise bit 1
    // (partial) and bit 4 (abnormal) are passed up from the children.
    Finish(message, !header || !body || FlagOf(header, 1) || FlagOf(body, 1),
           !header || !body || FlagOf(header, 4) || FlagOf(body, 4));
  }
  if (message->flags & AS_NODE_ABNORMAL) message_flags |= 4;
  // The end event is raised after a failure as well, but the earlier error is the one returned.
  u32 last = Raise(top ? 3 : 6, message);
  return r ? r : last;
}

u32 AsMailParser::StartBody(AsHeaderSection *header, bool *has_body) {
  *has_body = false;
  if (current_.state == 1) {
    // The header parse must stop at an empty line or a delimiter; a held line with text here is an
    // internal error.
    if (!LineEmpty(current_)) throw AS_result(AS_INTERNAL);
    if (u32 r = Consume()) return r;
  }
  if (current_.state >= 2) {
    *has_body = current_.state == 2 && header && header->boundary_entry &&
                current_.entry == header->boundary_entry;
    return 0;
  }
  pin_ = cursor_;
  u32 r = Fill(1);
  if (r == AS_END_OF_DATA) return 0;
  if (r) return r;
  *has_body = true;
  return 0;
}

u32 AsMailParser::ParseBody(AsMailNode **slot, AsHeaderSection *header, AsMailNode *parent) {
  bool has_body = false;
  u32 r = StartBody(header, &has_body);
  if (header && header->type == AS_NODE_MESSAGE_HEADER) {
    bool typed = (header->content_type & 7) != 0;
    u8 version = header->mime_info & 3;
    // Flag 1 notes a content type without a MIME version, flag 2 a version without a content type.
    // Both are set before the return below, so a message without a body gets them too.
    if (typed && version == 0) message_flags |= 1;
    if (version == 1 && !typed) message_flags |= 2;
  }
  if (r || !has_body) return r;
  u8 major = header ? header->content_type & 7 : 0;
  u8 subtype = header ? header->content_type >> 3 : 0;
  if (depth_ >= kMaxDepth) {
    // Too deep: a leaf body whose own boundary no longer matches.
    if (header && header->boundary_entry) header->boundary_entry->closed = 1;
    major = 0;
  }
  depth_++;
  if (major == 6 && subtype == 10) r = ParseMessage(slot, parent);
  else if (major == 7) r = ParseMultipart(slot, header, parent);
  else r = ParseLeaf(slot, header, parent);
  depth_--;
  return r;
}

u32 AsMailParser::ParseMultipart(AsMailNode **slot, AsHeaderSection *header, AsMailNode *parent) {
  // An entry without text cannot match a line, so everything becomes preamble, yet the multipart
  // still has an entry to pop.
  if (!header->boundary_entry) PushBoundary(nullptr, nullptr, header);
  AsBoundary *own = header->boundary_entry;
  auto *multipart = NewNode<AsMultipart>(AS_NODE_MULTIPART, parent);
  *slot = multipart;
  multipart->start = LineOffset();
  u32 r = Raise(7, multipart);
  auto *part = NewNode<AsPart>(AS_NODE_PART, multipart);
  multipart->first_part = part;
  part->start = multipart->start;
  // State 0 is the preamble, 1 a part with a header, 2 the epilogue. A multipart with one part and
  // a closing delimiter therefore has three part nodes.
  u8 state = 0, partial = 0;
  bool epilogue = false, popped = false;
  while (!r) {
    part->kind = state;
    r = Raise(8, part);
    if (!r && state == 1) {
      r = ParseHeader(&part->header, AS_NODE_PART_HEADER, part);
      if (!r) r = Raise(9, part);
      if (!r) r = ParseBody(&part->body, part->header, part);
    } else if (!r) {
      r = ParseLeaf(&part->body, nullptr, part);
    }
    part->end = LineOffset();
    if (!r)
      Finish(part, FlagOf(part->header, 1) || FlagOf(part->body, 1),
             FlagOf(part->header, 4) || FlagOf(part->body, 4));
    if (part->flags & AS_NODE_ABNORMAL) message_flags |= 4;
    u32 ended = Raise(10, part);
    if (!r) r = ended;
    partial |= part->flags & AS_NODE_PARTIAL;
    if (r) break;
    if (state == 2) {
      epilogue = true;
      break;
    }
    // The child stopped at a delimiter without consuming it, so this call reports the same one
    // again; another result means that the data ended or reading failed.
    r = ReadLine(false);
    if (r != AS_DELIMITER) break;
    r = 0;
    if (current_.entry != own) break;  // an outer boundary: an abnormal end
    bool closing = current_.state == 3;
    auto *next = NewNode<AsPart>(AS_NODE_PART, multipart);
    next->start = current_.start_offset;
    part->next = next;
    part = next;
    if (closing) {
      // Popped before the epilogue is read, so that ParseLeaf compares its end with the enclosing
      // boundary.
      PopBoundary(own);
      popped = true;
      state = 2;
    } else {
      state = 1;
    }
    r = Consume();
  }
  if (r == AS_DELIMITER || r == AS_END_OF_DATA) r = 0;
  multipart->end = LineOffset();
  // Without an epilogue the closing delimiter was not seen, which makes the multipart abnormal.
  if (!r) Finish(multipart, partial, epilogue ? FlagOf(part, 4) : 1);
  if (multipart->flags & AS_NODE_ABNORMAL) message_flags |= 4;
  if (!popped) PopBoundary(own);
  u32 ended = Raise(11, multipart);
  return r ? r : ended;
}

u32 AsMailParser::ParseLeaf(AsMailNode **slot, AsHeaderSection *header, AsMailNode *parent) {
  auto *leaf = NewNode<AsLeafBody>(AS_NODE_LEAF, parent);
  *slot = leaf;
  leaf->start = LineOffset();
  AsDecodeState state = {};
  state.first_chunk = 1;
  state.encoding = header ? header->mime_info >> 5 : 0;
  // The callback answers through state: want_data asks for the body's text, and later fields such
  // as release are read back after the last event.
  u32 r = Raise(12, leaf, header, &state);
  // Without a maximum body line no line text is kept, so there is no data.
  bool want = !r && state.want_data && max_body_line != 0;
  // The buffer is kept between leaves and parses, and replaced when the configured size has
  // changed.
  if (want && decode_size_ != decode_buffer_size) {
    if (decode_) {
      free(decode_);
      memory_in_use_ -= decode_size_ + kDecodeHeadroom;
      decode_ = nullptr;
      decode_size_ = 0;
    }
    decode_ = static_cast<u8 *>(Charge(decode_buffer_size + kDecodeHeadroom));
    decode_size_ = decode_buffer_size;
    memory_in_use_ += decode_size_ + kDecodeHeadroom;
    if (memory_in_use_ > peak_memory_) peak_memory_ = memory_in_use_;
  }
  size_t used = 0;
  while (!r) {
    r = ReadLine(false);
    if (r) break;
    if (want) {
      size_t length = current_.end - current_.start;
      // decode_buffer_size must be large enough for the longest kept body line, terminator
      // included.
      if (length > decode_size_) throw AS_result(AS_INTERNAL);
      // Chunks end at line ends: with a size of 1000, 900 bytes used and a line of 150, the 900
      // are delivered first and the line starts the next chunk.
      if (used + length > decode_size_) {
        r = DeliverChunk(leaf, header, &state, used);
        used = 0;
        if (r) break;
      }
      memcpy(decode_ + kDecodeHeadroom + used, buffer_ + current_.start, length);
      used += length;
      u32 text = static_cast<u32>(length) - TerminatorLength(current_.trailing_kind);
      if (text > state.longest_line) state.longest_line = text;
    }
    r = Consume();
  }
  bool abnormal = true;
  if (r == AS_DELIMITER) {
    r = 0;
    // Ending at the innermost boundary is normal; a delimiter of an outer one means that the inner
    // multipart was not closed.
    abnormal = current_.entry != boundaries_;
  } else if (r == AS_END_OF_DATA) {
    r = 0;
    abnormal = boundaries_ != nullptr;
  }
  // The last chunk is delivered even when it is empty, so the receiver learns that the body is
  // complete.
  if (!r && want) {
    state.last_chunk = 1;
    r = DeliverChunk(leaf, header, &state, used);
  }
  leaf->end = LineOffset();
  if (!r) Finish(leaf, state.not_retained, abnormal);
  if (leaf->flags & AS_NODE_ABNORMAL) message_flags |= 4;
  u32 ended = Raise(14, leaf, header, &state);
  if (!r) r = ended;
  if (state.release) {
    // Frees everything retained since this leaf's first chunk, which relies on the leaf's chunks
    // being the newest in the list.
    if (leaf->first_retained) FreeRetained(leaf->first_retained);
    leaf->first_retained = leaf->last_retained = nullptr;
    if (!r) leaf->flags |= AS_NODE_PARTIAL;
  }
  return r;
}
