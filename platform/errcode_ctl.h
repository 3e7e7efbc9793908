// The small query record and the check of its reply that live beside the
// error texts.
#pragma once

#include "platform/types.h"

// A query record: size 24, type 79, four zero words.
struct ctl_record {
  u32 size;
  u32 type;
  u32 words[4];
};

ctl_record *ctl_query_init(ctl_record *rec);

// True only for a reply of type 63 whose size word is at least 28 and whose
// word at byte 24 is 0. The reply's buffer must hold its size word's bytes;
// the word at byte 24 is read only once the size says it is there.
bool ctl_reply_ok(const void *reply);
