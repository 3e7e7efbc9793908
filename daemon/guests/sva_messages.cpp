// Message 103 to the guest-protection agent: the policy, scan and sync
// commands, each text appended in the order the agent reads them.
#include <cstring>

#include "daemon/core/client_kinds.h"
#include "daemon/core/daemon_reply.h"
#include "daemon/guests/sva_link.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"

namespace {

constexpr u32 kOutOfMemoryEvent = 0x14100002;

// A payload buffer; none is an allocation failure, which ends the process.
buffer *new_buffer() {
  buffer *b = BufferNew(0);
  if (!b) {
    if (zorv_event_log) {
      EventLogArgNull none;
      zorv_event_log->Write(static_cast<int>(EVENT_SEVERITY_ERROR), kOutOfMemoryEvent, &none,
                            &none, &none, &none, &none, &none, &none);
    }
    abort();
  }
  return b;
}

// Zeroing the whole array first means that a word a command does not set goes out as 0, such as
// words 8 and 9 of a policy without an extra value. Word 0 holds just the header's size here, with
// no payload counted in.
void header_start(u32 header[SVA_HEADER_WORDS], u32 cookie, SvaCommand command) {
  memset(header, 0, SVA_HEADER_SIZE);
  header[0] = SVA_HEADER_SIZE;
  header[1] = SVA_MESSAGE;
  header[2] = cookie;
  header[3] = CLIENT_ID_DAEMON;
  header[10] = command;
}

// The returned offset counts from the start of the message, not of the payload, so the first text
// of an empty payload lies right behind the header.
u32 add_text(buffer *payload, const char *text) {
  return ipc_payload_add_string(SVA_HEADER_SIZE, payload, text);
}

// One block of texts appended whole -> {offset, count}.
template <typename Texts>
void add_block(buffer *payload, const Texts &texts, u32 *offset, u32 *count) {
  // The texts are gathered in a buffer of their own so that they lie side by side and one offset
  // is enough to find them.
  buffer *block = new_buffer();
  u32 n = 0;
  for (const auto &text : texts) {
    BufferAppend(block, text.data(), text.size());
    // size() leaves out the terminator, so one byte is added behind each text: "/srv/a" and
    // "/srv/b" make a block of 14 bytes.
    BufferAppend(block, "", 1);
    // The count is reported only if the block got an offset. A reader therefore finds no count
    // without a place to read from.
    ++n;
  }
  *offset = ipc_payload_add_buffer(SVA_HEADER_SIZE, payload, block);
  *count = *offset ? n : 0;
  BufferFree(block);
}

// Takes over payload and frees it whatever the send returned. A caller that needs the result calls
// sva_agent_send and frees the buffer itself.
void send(const u32 header[SVA_HEADER_WORDS], buffer *payload) {
  sva_agent_send(header, payload);
  BufferFree(payload);
}

}  // namespace

// The payload stays the caller's. The cookie is taken back out of word 2, where header_start put
// it, and an empty payload is passed as null with length 0.
bool sva_agent_send(const u32 header[SVA_HEADER_WORDS], buffer *payload) {
  u32 words[SVA_HEADER_WORDS];
  memcpy(words, header, sizeof words);
  const u32 length = static_cast<u32>(BufferLength(payload));
  DaemonBroadcastWriter writer(CLIENT_ID_SVA, nullptr, nullptr);
  return writer.Send(SVA_MESSAGE, words[2], words, length ? BufferData(payload) : nullptr,
                     length) != 0;
}

// Fills five consecutive words: value, then offset and count of items, then offset and count of
// set. A null list or set is treated like an empty one.
void sva_message_add_string_sets(u32, buffer *payload, u32 out[5], u32 value,
                                 const std::vector<std::string> *items, const SvaTextSet *set) {
  static const std::vector<std::string> kNoItems;
  static const SvaTextSet kNoTexts;
  out[0] = value;
  add_block(payload, items ? *items : kNoItems, &out[1], &out[2]);
  add_block(payload, set ? *set : kNoTexts, &out[3], &out[4]);
}

// Offsets are handed out as texts are appended, so the order of these calls fixes the payload's
// bytes: id, name, the extra name, items, excludes.
void sva_send_policy(const sva_machine_info_t *machine, bool scanner_enabled,
                     const std::vector<std::string> *items, u32 section_head,
                     const SvaTextSet *excludes, u32 cache_size, u32 cookie,
                     const SvaNamedValue *extra) {
  u32 header[SVA_HEADER_WORDS];
  header_start(header, cookie, SVA_COMMAND_POLICY);
  buffer *payload = new_buffer();
  header[6] = add_text(payload, machine->id);
  header[7] = add_text(payload, machine->name);
  if (extra) {
    header[8] = add_text(payload, extra->name);
    header[9] = extra->value;
  }
  header[11] = scanner_enabled ? 1 : 0;
  // Covers words 12 to 16, which makes 17 the next free one.
  sva_message_add_string_sets(SVA_HEADER_SIZE, payload, &header[12], section_head, items,
                              excludes);
  header[17] = cache_size;
  send(header, payload);
}

void sva_send_sync_command(u32 cookie, const char *first, const char *second) {
  u32 header[SVA_HEADER_WORDS];
  header_start(header, cookie, SVA_COMMAND_SYNC);
  buffer *payload = new_buffer();
  header[6] = add_text(payload, first);
  header[7] = add_text(payload, second);
  send(header, payload);
}

// The result is that of sva_agent_send. The profile is word 19 but is appended before the targets
// of word 12, so header order and payload order differ here.
bool sva_send_scan_command(const mdm_command_t *cmd, const char *profile, bool readonly,
                           const std::vector<std::string> &targets, const SvaTextSet *excludes,
                           u32 cookie) {
  u32 header[SVA_HEADER_WORDS];
  header_start(header, cookie, SVA_COMMAND_SCAN);
  buffer *payload = new_buffer();
  header[6] = add_text(payload, cmd->agent_uuid);
  header[8] = add_text(payload, cmd->command_uuid);
  header[9] = cmd->client_id;
  header[19] = add_text(payload, profile);
  add_block(payload, targets, &header[12], &header[13]);
  // Covers words 14 to 18: the value 1, an empty first block, and the excludes in words 17 and 18.
  sva_message_add_string_sets(SVA_HEADER_SIZE, payload, &header[14], 1, nullptr, excludes);
  header[20] = readonly ? 1 : 0;
  const bool none_matched = sva_agent_send(header, payload);
  BufferFree(payload);
  return none_matched;
}
