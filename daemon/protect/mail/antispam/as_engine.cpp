// The antispam engine interface, the scanner engine's antispam engine and
// the reader of its verdict header lines.
#include "daemon/protect/mail/antispam/as_engine.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "daemon/protect/mail/antispam/as_platform.h"
#include "daemon/protect/mail/antispam/as_result.h"
#include "platform/qor_time.h"

namespace {

// Feeds a mail to host-installed entry points and turns the text they return into verdict fields.
// Both evaluate methods take their entry from the stored entry points, load the container's bytes,
// time the call and then release the block and the text. EvaluateContainer resets its record first
// and passes the text to ReadVerdictHeaders, which is built on the Find functions; EvaluateMessage
// takes only the header line. Texts held by engines and verdicts come from as_malloc, so they must
// be released through free_text.
constexpr u32 kValueBuffer = 16;
constexpr u32 kFullMode = 33;
constexpr u32 kShortMode = 16;
constexpr u32 kTextKindHeaders = 2;
constexpr u32 kTextKindChained = 3;
constexpr const char kVerdictLine[] = "X-ZORV-AS:";
constexpr const char kVerdictLineValue[] = "X-ZORV-AS: ";
constexpr const char kInformationLine[] = "X-I-ZORV-AS:";

char *copy_text(const char *text) {
  if (!text) return nullptr;
  const size_t n = strlen(text) + 1;
  auto *copy = static_cast<char *>(as_malloc(n));
  memcpy(copy, text, n);
  return copy;
}

// as_free throws on a null block, so unset texts have to be filtered out here. It also nulls the
// pointer, which makes a second call harmless.
void free_text(char **text) {
  if (*text) as_free(reinterpret_cast<void **>(text));
}

// Slot of a text parameter, or -1.
int text_slot(u32 id) {
  switch (id) {
    case 2:
      return 0;
    case 4:
      return 1;
    case 6:
      return 2;
    case 7:
      return 3;
    default:
      return -1;
  }
}

// Reports the needed size even when nothing is copied, so callers must compare *size with their
// room before using out. For "R=abc" with room 3, *size becomes 4 and out stays untouched. When
// key is absent, *size is left alone.
bool find_until(const char *text, const char *key, const char *stops, char *out, u32 *size) {
  const char *at = strstr(text, key);
  if (!at) return false;
  const char *value = at + strlen(key);
  const size_t length = strcspn(value, stops);
  const u32 room = *size;
  *size = static_cast<u32>(length + 1);
  if (out && room >= length + 1) {
    memcpy(out, value, length);
    out[length] = '\0';
  }
  return true;
}

// The value of the "X-ZORV-AS: " line, cut to fit header.
void copy_engine_header(const char *text, char (&header)[128]) {
  const char *at = strstr(text, kVerdictLineValue);
  if (!at) return;
  const char *value = at + sizeof kVerdictLineValue - 1;
  const size_t length = strcspn(value, "\r\n");
  // Keeps at most 127 characters, leaving the last byte of the 128 for the zero.
  const size_t kept = length < sizeof header - 1 ? length : sizeof header - 1;
  memcpy(header, value, kept);
  header[kept] = '\0';
}

}  // namespace

AsVerdict::~AsVerdict() {
  verdict_chain_free(this);
  free_text(&information);
}

void verdict_chain_free(AsVerdict *verdict) {
  AsVerdict *next = verdict->next;
  // Unlinks before deleting: the destructor of next calls this function again for its own chain,
  // so the whole list goes, and verdict never points at a destroyed record.
  verdict->next = nullptr;
  delete next;
}

// The values do not follow the order of the kinds: 3 gives 0x1020103 but 5 gives 0x1020102, so
// they cannot be computed from kind by an offset.
u32 MapMessageKind(u8 kind) {
  switch (kind) {
    case 1:
      return 0x1020100;
    case 2:
      return 0x1020101;
    case 3:
      return 0x1020103;
    case 4:
      return 0x1020104;
    case 5:
      return 0x1020102;
    default:
      return 0;
  }
}

bool FindValue(const char *text, const char *key, char *out, u32 *size) {
  return find_until(text, key, "\r\n;", out, size);
}

bool FindLine(const char *text, const char *key, char *out, u32 *size) {
  return find_until(text, key, "\r\n", out, size);
}

bool FindHeaderValue(const char *text, const char *name, const char **value) {
  const char *at = strstr(text, name);
  if (!at) return false;
  const char *after = at + strlen(name);
  if (*after == '\0' || *after == '\n' || *after == '\r') return false;
  *value = after;
  return true;
}

AsEngine::~AsEngine() {
  for (char *&text : texts_) free_text(&text);
}

bool AsEngine::SetParam(u32 id, const void *value) {
  const int slot = text_slot(id);
  if (slot >= 0) {
    if (!value && id != 7) return false;
    // Copies before freeing the old text. If the allocation throws, the stored text survives, and
    // value may even point into it. A null value, let through for id 7 only, yields a null copy
    // and so clears the slot.
    char *copy = copy_text(static_cast<const char *>(value));
    free_text(&texts_[slot]);
    texts_[slot] = copy;
    return true;
  }
  if (id < 8 || id > 11 || !value) return false;
  switch (id) {
    case 8: {
      const int v = *static_cast<const int *>(value);
      param8_ = v < 1 ? 1 : v;
      break;
    }
    case 9:
      param9_ = *static_cast<const u32 *>(value);
      break;
    case 10:
      param10_ = *static_cast<const u32 *>(value);
      break;
    default:
      param11_ = *static_cast<const int *>(value) != 0;
      break;
  }
  return true;
}

bool AsEngine::GetParam(u32 id, void *out, u32 out_size) {
  if (id == 1 || id == 3 || id == 5) {
    if (out && out_size >= sizeof(u32)) memset(out, 0, sizeof(u32));
    return false;
  }
  if (id == 0 || id > 11) return true;
  const int slot = text_slot(id);
  if (slot >= 0) {
    if (!out || out_size != sizeof(char *)) return false;
    char *copy = copy_text(texts_[slot]);
    memcpy(out, &copy, sizeof copy);
    return true;
  }
  if (!out || out_size != sizeof(u32)) return false;
  u32 v = 0;
  switch (id) {
    case 8:
      v = static_cast<u32>(param8_);
      break;
    case 9:
      v = param9_;
      break;
    case 10:
      v = param10_;
      break;
    default:
      v = param11_ ? 1 : 0;
      break;
  }
  memcpy(out, &v, sizeof v);
  return true;
}

void AsEngine::SetEntryPoints(const AsEntryPoints *entries) {
  // Replaces the whole table, so a null member removes that entry, while a null table changes
  // nothing.
  if (entries && entries != &entries_) entries_ = *entries;
}

int AsEngine_ZORV::BooleanQuery1(bool *out) {
  if (out) *out = true;
  return 0;
}
int AsEngine_ZORV::BooleanQuery2(bool *out) { return BooleanQuery1(out); }
int AsEngine_ZORV::ValueQuery() { return 0; }
int AsEngine_ZORV::WordQuery1(u16 *out) {
  if (out) *out = 0;
  return 0;
}
int AsEngine_ZORV::WordQuery2(u16 *out) { return WordQuery1(out); }
int AsEngine_ZORV::WordQuery3(u16 *out) { return WordQuery1(out); }

void AsEngine_ZORV::GetLimits(u32 *low, u32 *high) {
  *low = 0;
  *high = 100;
}

const char *AsEngine_ZORV::GetName() { return "Ostra"; }
u8 AsEngine_ZORV::GetKind() { return kAsEngineKindZorv; }

void AsEngine_ZORV::EvaluateContainer(AsVerdict *verdict) {
  const AsContainerEntry entry = entries().container;
  if (!entry) return;
  // Saved before the reset below, because the entry is given the score of the previous evaluation.
  const u16 previous_score = verdict->score;
  verdict->engine_kind = GetKind();
  verdict->verdict = AS_VERDICT_OK;
  verdict->score = 0;
  verdict->evaluation_result = 0;
  verdict->evaluation_time = 0;
  verdict->evaluated_size = 0;
  verdict->engine_header[0] = '\0';
  free_text(&verdict->information);
  verdict_chain_free(verdict);

  u32 size = 0;
  u8 *data = nullptr;
  u32 read = 0;
  // Without a container, or with an empty one, data stays null and read 0, and the entry is still
  // called.
  if (verdict->container && verdict->container->GetSize(&size) && size)
    verdict->container->ReadBlock(&data, 0, size, &read);
  const u64 started = qor_clock_ms();
  char *text = nullptr;
  // Preset so that an entry which leaves the kind alone has its text treated as header lines.
  u32 text_kind = kTextKindHeaders;
  const int result = entry(MapMessageKind(verdict->message_kind), data, read, &text, &text_kind,
                           previous_score);
  const u64 elapsed = qor_clock_ms() - started;
  if (verdict->container) verdict->container->FreeBlock(data);

  AsVerdict *target = verdict;
  if (result == 1 && text_kind == kTextKindChained) {
    target = new AsVerdict;
    target->engine_kind = verdict->engine_kind;
    target->verdict = AS_VERDICT_OK;
    // Linked before the headers are read: reading allocates and may throw, and by then the chain
    // already owns the new record. The first record keeps its reset values of OK and score 0.
    verdict->next = target;
  }
  target->evaluation_result = static_cast<u16>(result);
  target->evaluation_time = static_cast<u32>(elapsed);
  target->evaluated_size = read;
  if (result != 0 && text) {
    ReadVerdictHeaders(text, target);
    copy_engine_header(text, target->engine_header);
  }
  free_text(&text);
}

void AsEngine_ZORV::EvaluateMessage(AsMessageRecord *message) {
  const AsMessageEntry entry = entries().message;
  if (!entry) return;
  u32 size = 0;
  u8 *data = nullptr;
  u32 read = 0;
  if (message->container && message->container->GetSize(&size) && size)
    message->container->ReadBlock(&data, 0, size, &read);
  const u64 started = qor_clock_ms();
  char *text = nullptr;
  u32 text_kind = kTextKindHeaders;
  const int result = entry(message->full_mode ? kFullMode : kShortMode,
                           MapMessageKind(message->message_kind), data, read, &text, &text_kind);
  message->elapsed_ms = static_cast<u32>(qor_clock_ms() - started);
  if (message->container) message->container->FreeBlock(data);
  message->result = result;
  message->size = read;
  // Unlike EvaluateContainer, this does not depend on result. The header keeps its earlier content
  // when the text has no such line.
  if (text && text_kind == kTextKindHeaders) copy_engine_header(text, message->engine_header);
  free_text(&text);
}

void AsEngine_ZORV::ReadVerdictHeaders(const char *text, AsVerdict *verdict) {
  const char *p = nullptr;
  // The information line cannot match here, since "X-I-ZORV-AS:" does not contain "X-ZORV-AS:".
  if (FindHeaderValue(text, kVerdictLine, &p)) {
    char value[kValueBuffer] = {};
    u32 size = kValueBuffer;
    // A size above the buffer means that nothing was copied. A 15-character word gives size 16 and
    // is read; one of 16 gives 17 and is skipped. An unknown word leaves the verdict unchanged.
    if (FindValue(p, "R=", value, &size) && size <= kValueBuffer) {
      if (strcasecmp(value, "OK") == 0)
        verdict->verdict = AS_VERDICT_OK;
      else if (strcasecmp(value, "SPAM") == 0)
        verdict->verdict = AS_VERDICT_SPAM;
      else if (strcasecmp(value, "HOLD") == 0)
        verdict->verdict = AS_VERDICT_HOLD;
    }
    // A score too long for the buffer leaves the score as it was, rather
    // than reading what the verdict word left there.
    size = kValueBuffer;
    if (FindValue(p, "S=", value, &size) && size <= kValueBuffer)
      verdict->score = static_cast<u16>(strtol(value, nullptr, 10));
  }
  u32 size = 0;
  // The first call only measures, with no output buffer and room 0. Its size includes the zero, so
  // the second call fits exactly, and an empty line still yields an allocated empty text.
  if (FindLine(text, kInformationLine, nullptr, &size)) {
    auto *information = static_cast<char *>(as_malloc(size));
    FindLine(text, kInformationLine, information, &size);
    free_text(&verdict->information);
    verdict->information = information;
  }
}
