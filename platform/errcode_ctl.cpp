// Query record set-up and reply check.
#include "platform/errcode_ctl.h"

#include <cstring>

namespace {

constexpr u32 kQuerySize = 24;
constexpr u32 kQueryType = 79;
constexpr u32 kReplyType = 63;
constexpr u32 kReplyMinSize = 28;
constexpr size_t kReplyStatusOffset = 24;

// Copies the word out, so rec needs no particular alignment.
u32 word_at(const void *rec, size_t offset) {
  u32 v;
  memcpy(&v, static_cast<const u8 *>(rec) + offset, sizeof v);
  return v;
}

}  // namespace

static_assert(sizeof(ctl_record) == kQuerySize);

ctl_record *ctl_query_init(ctl_record *rec) {
  *rec = ctl_record{kQuerySize, kQueryType, {0, 0, 0, 0}};
  return rec;
}

// The order of the tests matters: the status word ends at byte 24 + 4 = 28, so it may be read only
// after the size has passed. The first eight bytes are read in any case.
bool ctl_reply_ok(const void *reply) {
  return word_at(reply, 4) == kReplyType && word_at(reply, 0) >= kReplyMinSize &&
         word_at(reply, kReplyStatusOffset) == 0;
}
