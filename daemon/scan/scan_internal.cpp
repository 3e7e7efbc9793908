// The per-object engine parameters of a scan request.
#include "daemon/scan/scan_internal.h"

#include <cstdlib>
#include <cstring>

#include "daemon/core/daemon_con.h"
#include "platform/event_log.h"

bool scan_mail_plain_install = false;

namespace {

constexpr u32 kTagAction = 0x503EB;
constexpr u32 kTagObjectClass = 0x450BBA;
constexpr u32 kTagObjectName = 0x4E1B59;
constexpr u32 kTagFileName = 0x4E0BBE;
constexpr u32 kTagRtp = 0x31780;
constexpr u32 kTagSfx = 0x3177F;
constexpr u32 kTagAdvHeur = 0x31777;
constexpr u32 kTagArchiveMaxLevel = 0x51786;
constexpr u32 kTagArchiveMaxSize = 0x51787;
constexpr u32 kTagOverrides = 0x3000C;
constexpr u32 kTagEventType = 0x4532C8;
constexpr u32 kTagRequester = 0x4E0BC4;
constexpr u32 kTagModesA = 0x450BBF;
constexpr u32 kTagModesB = 0x450BC0;
constexpr u32 kTagUser = 0x4E03EE;
constexpr u32 kTagUserId = 0x503F1;
constexpr u32 kTagObjectFlags = 0x4503EA;
constexpr u32 kTagClientType = 0x450BC3;

constexpr u32 kOutOfMemoryEvent = 0x14100002;
constexpr u32 kUnknownSenderEvent = 0x15100101;

constexpr u32 kSenderSciHost = 0x2000100;
constexpr u32 kSenderGui = 0x200010F;
constexpr u32 kSenderSvaHost = 0x2000116;
constexpr u32 kSenderSci = 0x2000119;
constexpr u32 kSenderGuestFile = 0x2000117;
constexpr u32 kSenderFac = 0x2000114;
constexpr u32 kSenderProxy = 0x2000115;

constexpr u32 kFlagNoCache = 0x10;
constexpr u32 kFlagKeepAtime = 0x800;
constexpr u32 kFlagGuestFile = 0x2000;

struct ClientTypeRow {
  u32 sender;
  u32 client_type;
};
constexpr ClientTypeRow kClientTypes[] = {
    {0x2000120, 0x200011E}, {0x2000100, 0x2010100}, {0x2000119, 0x201010C},
    {0x2000114, 0x201010B}, {0x2000111, 0x2020108}, {0x2000101, 0x2010106},
    {0x2000103, 0x2010102}, {0x200010F, 0x2010100}, {0x2000113, 0x2020109},
    {0x2000104, 0x2030100}, {0x200010E, 0x2010107}, {0x2000105, 0x2020101},
    {0x2000106, 0x2020102}, {0x2000108, 0x2020103}, {0x2000109, 0x2020104},
    {0x200010A, 0x2020105}, {0x200010B, 0x2020106}, {0x200010C, 0x2010105},
    {0x200010D, 0x2020107}, {0x2000117, 0x201010B},
};

// Parameters are small; an append fails only without memory.
void checked(int appended) {
  if (appended != 0) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent);
    abort();
  }
}

void put_int(buffer *params, u32 tag, i32 value) {
  checked(BufferAppendTaggedInt(params, tag, value));
}

void put_text(buffer *params, u32 tag, const char *text) {
  if (text) checked(BufferAppendTaggedString(params, tag, text));
}

u32 word_at(const u8 *data, size_t at) {
  u32 word;
  memcpy(&word, data + at, sizeof word);
  return word;
}

// Drops the first record of params tagged tag, if any.
void remove_first(buffer *params, u32 tag) {
  const u8 *data = reinterpret_cast<const u8 *>(BufferData(params));
  const size_t length = BufferLength(params);
  for (size_t at = 0; length - at >= 8;) {
    const u64 record = 8 + static_cast<u64>(word_at(data, at + 4));
    if (record > length - at) return;
    if (word_at(data, at) == tag) {
      BufferRemove(params, at, static_cast<size_t>(record), 0);
      return;
    }
    at += static_cast<size_t>(record);
  }
}

// The client's records of words 17-18 replace the handler's records of the
// same tags, then go in whole. false when the block leaves the message.
bool merge_client_block(const IpcMessageHeader *msg, buffer *params) {
  u32 offset = 0, length = 0;
  if (!daemon_msg_word(msg, 17, &offset) || !daemon_msg_word(msg, 18, &length)) return false;
  if (offset == 0 || length == 0) return true;
  if (offset < IPC_HEADER_SIZE || static_cast<u64>(offset) + length > msg->size) return false;
  const u8 *block = reinterpret_cast<const u8 *>(msg) + offset;
  for (u32 at = 0; length - at >= 8;) {
    const u64 record = 8 + static_cast<u64>(word_at(block, at + 4));
    if (record > length - at) break;
    remove_first(params, word_at(block, at));
    at += static_cast<u32>(record);
  }
  checked(BufferAppend(params, block, length) ? 0 : -1);
  return true;
}

bool file_client(u32 sender) {
  return sender == kSenderSciHost || sender == kSenderGui || sender == kSenderSvaHost ||
         sender == kSenderSci;
}

}  // namespace

u32 scan_engine_client_type(u32 sender, u32 request_flags, u32 word16) {
  if (sender == kSenderProxy) return word16;
  if (sender == kSenderGuestFile && (request_flags & kFlagGuestFile)) return 0x2010100;
  for (const ClientTypeRow &row : kClientTypes) {
    if (row.sender == sender) return row.client_type;
  }
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kUnknownSenderEvent);
  return 0;
}

int scan_params_build(ScanRequestContext *ctx, u32 flags, ScanObjectPlan *plan) {
  const IpcMessageHeader *msg = ctx->message;
  u32 request_flags = 0, word16 = 0;
  daemon_msg_word(msg, 6, &request_flags);
  daemon_msg_word(msg, 16, &word16);
  buffer *params = ctx->engine_params;
  const u32 kind = ctx->object_kind;
  *plan = ScanObjectPlan{};

  u32 object_flags = flags;
  if (ctx->list_index == 1) object_flags += 0xD00000;
  if (ctx->engine_mark_a) object_flags += 0x1000000;
  if (ctx->engine_mark_b) object_flags += 0x80000;
  if (kind == SCAN_OBJECT_WEB) object_flags += 0x1;
  if (kind == SCAN_OBJECT_MAIL) object_flags += 0x11;
  if (kind == SCAN_OBJECT_FILE && (request_flags & kFlagNoCache) &&
      !(request_flags & kFlagKeepAtime)) {
    plan->stream_flags |= 0x400;
  }

  if (ctx->profile.action_av_action != 0) put_int(params, kTagAction, 1);
  switch (kind) {
    case SCAN_OBJECT_FILE:
      put_int(params, kTagObjectClass, 0);
      put_int(params, kTagAction, 2);
      break;
    case SCAN_OBJECT_WEB:
      put_text(params, kTagObjectName, "#gz:file.htm");
      put_int(params, kTagObjectClass, 2);
      put_int(params, kTagAction, 2);
      break;
    case SCAN_OBJECT_MAIL:
      if (!(scan_mail_plain_install && ctx->profile.eml_action_as == 0)) {
        put_int(params, kTagAction, 2);
      }
      put_text(params, kTagObjectName, "#mme");
      put_int(params, kTagObjectClass, 5);
      break;
    case SCAN_OBJECT_BOOT_SECTORS:
      put_int(params, kTagObjectClass, 9);
      break;
  }
  if (kind != SCAN_OBJECT_BOOT_SECTORS) {
    put_text(params, kTagFileName, ctx->display_name);
    if (ctx->rtp_override) put_int(params, kTagRtp, 1);
    if (ctx->sfx_override) put_int(params, kTagSfx, 1);
    if (ctx->adv_heur_override) put_int(params, kTagAdvHeur, 1);
    if (ctx->no_default_archives_override) {
      put_int(params, kTagArchiveMaxLevel, ctx->archive_max_level);
      put_int(params, kTagArchiveMaxSize, ctx->archive_max_size);
    }
    if (ctx->rtp_override || ctx->sfx_override || ctx->adv_heur_override ||
        ctx->no_default_archives_override) {
      put_int(params, kTagOverrides, 1);
    }
    if (ctx->event_type) put_int(params, kTagEventType, ctx->event_type);
    put_text(params, kTagRequester, ctx->requester_executable);
  }

  const i32 modes = ctx->profile.quarantine_enabled ? 0x10003 : 3;
  const bool own_metadata = kind == SCAN_OBJECT_BOOT_SECTORS && ctx->has_metadata;
  put_int(params, kTagModesA, own_metadata ? modes : modes + 0x40004);
  put_int(params, kTagModesB, own_metadata ? modes : modes + 4);

  const bool user = ctx->user && *ctx->user;
  if (kind == SCAN_OBJECT_PARAM_LIST || kind == SCAN_OBJECT_BOOT_SECTORS) {
    if (user) put_text(params, kTagUser, ctx->user);
    put_int(params, kTagUserId, static_cast<i32>(ctx->user_id));
    put_int(params, kTagObjectFlags, static_cast<i32>(object_flags));
    put_int(params, kTagClientType, static_cast<i32>(word16));
    plan->object_flags = object_flags;
    plan->client_type = word16;
    return merge_client_block(msg, params) ? 0 : -1;
  }

  const u32 sender = ctx->client_id;
  if (file_client(sender)) {
    if (ctx->profile.preserve_atime) plan->stream_flags |= 0x800;
    if (ctx->session_handle != 0) object_flags |= 0x800000;
    plan->check_exclusion = plan->client_stream = true;
  } else if (sender == kSenderGuestFile) {
    if (user) put_text(params, kTagUser, ctx->user);
    if (request_flags & kFlagGuestFile) object_flags |= 0x800000;
    plan->check_exclusion = plan->client_stream = true;
  } else if (sender == kSenderFac) {
    if (user) put_text(params, kTagUser, ctx->user);
    put_int(params, kTagUserId, static_cast<i32>(ctx->user_id));
    plan->stream_flags |= 0x10000;
    plan->check_exclusion = plan->client_stream = true;
  }
  plan->client_type = scan_engine_client_type(sender, request_flags, word16);
  plan->object_flags = object_flags;
  put_int(params, kTagObjectFlags, static_cast<i32>(object_flags));
  put_int(params, kTagClientType, static_cast<i32>(plan->client_type));
  return 0;
}
