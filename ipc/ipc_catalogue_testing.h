// Test support for the message catalogue: received messages made from raw
// bytes, frames with an error payload, and frames read back from a sender.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ipc/ipc_message.h"
#include "ipc/ipc_testing.h"

namespace catalogue_testing {

using ipc_testing::frame;
using ipc_testing::word_at;

constexpr u32 kSender = 0x2000118;
constexpr char kName[] = "tst";

// A received message: a heap block of exactly the frame's bytes.
inline IpcMessageHeader *message(const std::string &bytes) {
  void *block = malloc(bytes.size());
  memcpy(block, bytes.data(), bytes.size());
  return static_cast<IpcMessageHeader *>(block);
}

// A binary event record (the one of the local time-out message) and its id.
inline std::string error_record() {
  IpcMessageHeader *local = ipc_local_message(IPC_MSG_LOCAL_TIMEOUT, 0);
  std::string record(reinterpret_cast<const char *>(local) + IPC_HEADER_SIZE,
                     local->size - IPC_HEADER_SIZE);
  free(local);
  return record;
}
constexpr u32 kErrorRecordEvent = 0x1410000F;

// Header words of the given size (id in word 1), zero elsewhere.
inline std::vector<u32> words(u32 id, u32 header_size) {
  std::vector<u32> w(header_size / 4, 0);
  w[1] = id;
  return w;
}

// The same header with word 5 pointing at an error record behind it.
inline std::string with_error(std::vector<u32> w) {
  w[5] = static_cast<u32>(w.size() * 4);
  return frame(w, error_record());
}

inline u64 u64_at(const std::string &s, size_t byte) {
  u64 v;
  memcpy(&v, s.data() + byte, 8);
  return v;
}

inline std::string bytes_of(const void *data, size_t n) {
  return std::string(static_cast<const char *>(data), n);
}

inline std::string str0(const char *s) { return std::string(s, strlen(s) + 1); }

}  // namespace catalogue_testing
