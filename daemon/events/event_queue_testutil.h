// Messages of the event queue as a sender lays them out, for the tests.
#pragma once

#include <cstring>
#include <string>

#include "platform/event_record.h"

// Header {targets, class, tag, body offset} and a text record saying text.
inline std::string queue_message(u32 targets, u32 cls, u64 tag, const char *text,
                                 u32 body_offset = 20) {
  std::string message(20, '\0');
  memcpy(&message[0], &targets, 4);
  memcpy(&message[4], &cls, 4);
  memcpy(&message[8], &tag, 8);
  memcpy(&message[16], &body_offset, 4);
  buffer *record = event_log_build_text_record(0x2000118, 0x80000000, text);
  if (record) message.append(BufferData(record), BufferLength(record));
  BufferFree(record);
  return message;
}
