// The proxy agent's URL check (request 61) and URL report (request 62):
// the engine's evaluation, the administrator's URL lists, web control and
// the exclusion decision give a verdict code and a reply record; blocks by
// the lists or the engine are written to the URL log.
#pragma once

#include "ipc/ipc_message.h"
#include "platform/types.h"

class ConfigSnapshot;
class DaemonCon;

// The reply record. Its buffer always starts with 28 zero bytes; size is 28
// for kind 1 and 16 for kind 2. A kind-1 web-control block appends its page
// after the 28 bytes, addressed from the record's start.
struct protoscan_reply_t {
  u32 size;
  u32 reserved_4;
  u32 verdict;
  u32 secondary;
  u32 reserved_16;
  u32 text_offset;
  u32 text_length;
};
static_assert(sizeof(protoscan_reply_t) == 28, "the reply record is 28 bytes");

// Verdicts: 0 no finding; 0x100-0x1FF the engine's; 0x200 the
// administrator's lists; 0x300-0x3FF web or parental control.
enum : u32 {
  URL_VERDICT_ENGINE_FIRST = 0x100,
  URL_VERDICT_UNWANTED = 0x101,
  URL_VERDICT_PHISHING = 0x102,
  URL_VERDICT_HACKED_ROUTER = 0x103,
  URL_VERDICT_ENGINE_LAST = 0x1FF,
  URL_VERDICT_USER_LISTS = 0x200,
  URL_VERDICT_WEBCTL_FIRST = 0x300,
  URL_VERDICT_WEBCTL_LAST = 0x3FF,
};

// Result codes (reply header word 6).
enum : u32 {
  URL_CHECK_ALLOWED = 0,
  URL_CHECK_USER_BLOCKED_KIND2 = 2,
  URL_CHECK_EXCLUDED = 3,
  URL_CHECK_ENGINE_BLACKLIST = 4,
  URL_CHECK_USER_BLOCKED_KIND1 = 5,
  URL_CHECK_WEBCTL = 7,
  URL_CHECK_UNWANTED = 10,
  URL_CHECK_PHISHING = 11,
  URL_CHECK_HACKED_ROUTER = 12,
};

// Error replies: message 0x1510007B with "Reason" PROXY_AGENT, URLCHECK or
// PROTOCOL, and 0x1510007A when the engine's evaluation failed.
constexpr u32 kUrlCheckRefusedEvent = 0x1510007B;
constexpr u32 kUrlEvaluationFailedEvent = 0x1510007A;

// 61: answers on con with the reply message {36, 61, 0, 0, 0, 0, code,
// 36, record length} and the record, or an error reply. Every offset the
// request gives must lie inside it (texts with their NUL), and a URL and an
// address record are required.
void url_check_request(DaemonCon *con, const IpcMessageHeader *msg, ConfigSnapshot *snapshot);
// 62: passes the text at word 6 and the value at word 7 to the engine's URL
// report; no reply.
void url_report_request(DaemonCon *con, const IpcMessageHeader *msg);
