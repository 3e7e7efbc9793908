// The antispam log record of one scanned mail: a 60-byte little-endian
// header with the verdict read from the scan-result text, followed by the
// senders, recipients and subject of a header-only parse of the mail file,
// each as UTF-16LE with a terminating zero unit.
#pragma once

#include <cstddef>

#include "daemon/protect/mail/antispam/as_addr_list.h"
#include "daemon/protect/mail/antispam/mail_parser.h"
#include "platform/param_struct.h"
#include "platform/types.h"

// Offsets count from the header's first byte; 0 means absent.
struct _SPAM_LOG_RECORD_HEADER {
  u32 total_length;  // 60 plus the appended texts
  u16 reserved_4;
  u16 reserved_6;
  u16 score;      // the "S=" score when a verdict word was read
  u16 action;     // 0 no verdict word, 1 SPAM, 4 OK or HOLD
  u16 spam_mark;  // 0x4000 SPAM, else 0x8000
  u16 engine_kind;
  u32 reserved_16[4];
  u32 senders;
  u32 recipients;
  u32 subject;
  u32 reserved_44[4];
};
static_assert(sizeof(_SPAM_LOG_RECORD_HEADER) == 60, "the record header is 60 bytes");

enum : u16 {
  SPAM_ACTION_NONE = 0,
  SPAM_ACTION_SPAM = 1,
  SPAM_ACTION_ACCEPTED = 4,
  SPAM_MARK_SPAM = 0x4000,
  SPAM_MARK_OTHER = 0x8000,
};

using SpamLogRecord = CParamStructHelper<_SPAM_LOG_RECORD_HEADER>;

// Fills record (a zeroed header) from the scan-result text and the mail at
// path. An empty text leaves the header zero; a mail that cannot be opened
// gives the verdict fields and no texts. Never throws: whatever was filled
// when the component fails stays.
void antispam_build_record(SpamLogRecord *record, const char *path, const char *text);

// The addresses of list as "local@domain" joined by ", ", at most 2047
// bytes; an entry that does not fit is skipped, so a later shorter one may
// still follow. out holds 2048 bytes.
void format_address_list(AsAddrList *list, char *out);

// The header-only parse's stop rule: the top-level header section, a body
// part's header section or the first threshold ends it.
int antispam_parse_stop(AsMailEvent *event);

// Appends text with its zero unit -> its offset, 0 when the append failed.
u32 record_append_utf16(SpamLogRecord *record, const u16 *text);
// Appends the locale text converted to at most 1023 UTF-16 units -> its
// offset; nothing and 0 for a text that converts to nothing.
u32 record_append_text(SpamLogRecord *record, const char *text);
