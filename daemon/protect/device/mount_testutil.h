// Test support for the mount table: reports built as a client builds them,
// and the entries of a message 46 read back from word 8 on.
#pragma once

#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "daemon/core/core_requests_testutil.h"
#include "ipc/ipc_lists.h"
#include "platform/buffer.h"

namespace mount_test {

struct Mount {
  const char *text[6];
  u32 location, flags, media_class, reserved;
  dev_t dev;
};

// A message 45 with handle, the client's count and the mounts in order.
inline std::vector<u8> report(const std::vector<Mount> &mounts, u32 count, u32 handle = 3) {
  u32 header[9] = {36, 45, handle, 0, 0, 0, count, 0, 0};
  buffer *payload = BufferNew(256);
  for (const Mount &m : mounts) {
    ipc_mount_record record{};
    record.device = m.dev;
    for (int i = 0; i < 6; ++i) record.text[i] = m.text[i];
    record.a = m.media_class;
    record.b = m.location;
    record.c = m.flags;
    record.d = m.reserved;
    ipc_list_add_mount(header, payload, &record);
  }
  std::vector<u8> bytes(sizeof header);
  header[0] = static_cast<u32>(sizeof header + BufferLength(payload));
  memcpy(bytes.data(), header, sizeof header);
  const u8 *data = reinterpret_cast<const u8 *>(BufferData(payload));
  bytes.insert(bytes.end(), data, data + BufferLength(payload));
  BufferFree(payload);
  return bytes;
}

// The u32 at byte offset at (0 past the end).
inline u32 u32_at(const std::vector<u8> &bytes, u32 at) {
  u32 value = 0;
  if (at + 4 <= bytes.size()) memcpy(&value, bytes.data() + at, 4);
  return value;
}

// One entry as read back: texts ("-" for none), then the numbers.
inline std::string entry_at(const std::vector<u8> &bytes, u32 at) {
  using core_requests_testing::text_at;
  std::string out;
  for (unsigned i = 0; i < 6; ++i) {
    const u32 offset = u32_at(bytes, at + i * 4);
    out += (offset ? text_at(bytes, offset) : std::string("-")) + "|";
  }
  for (unsigned i = 6; i < 12; ++i) out += std::to_string(u32_at(bytes, at + i * 4)) + "|";
  return out;
}

// The entries from word 8 on, as a reader walks them.
inline std::vector<std::string> entries(const std::vector<u8> &bytes) {
  std::vector<std::string> out;
  for (u32 at = core_requests_testing::word(bytes, 8); at && at + 52 <= bytes.size();
       at = u32_at(bytes, at + 48))
    out.push_back(entry_at(bytes, at));
  return out;
}

inline std::string expected(const Mount &m) {
  std::string out;
  for (const char *text : m.text) out += std::string(text ? text : "-") + "|";
  for (u32 n : {m.location, m.flags, m.media_class, m.reserved, static_cast<u32>(major(m.dev)),
                static_cast<u32>(minor(m.dev))})
    out += std::to_string(n) + "|";
  return out;
}

}  // namespace mount_test
