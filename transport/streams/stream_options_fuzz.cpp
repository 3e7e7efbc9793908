// Fuzzes what callers hand the temporary streams from outside: metadata
// records (limits, file prefix, expected length, no-wait) followed by a
// small write, and the shared-segment option of another process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/streams/shared_stream.h"

namespace {

void metadata(const uint8_t *data, size_t size) {
  CSynchronizedTempStream s;
  if (s.Init(nullptr, nullptr, STREAM_MODE_READ | STREAM_MODE_WRITE) != STREAM_OK) return;
  s.SetMetadata(data, size);
  const char bytes[16] = "0123456789abcde";
  s.Write(-1, bytes, sizeof bytes);
  char back[16];
  s.Read(0, back, sizeof back);
  u64 len = 0;
  s.GetMetadata(nullptr, &len);
}

void segment_option(const uint8_t *data, size_t size) {
  std::vector<u8> list(size + 16);
  auto *options = reinterpret_cast<param_list *>(list.data());
  ParamListInit(options, list.size());
  if (ParamListAdd(options, list.size(), STREAM_OPT_SEGMENT, data, static_cast<u32>(size)) != 0)
    return;
  CSharedTempStream s;
  s.Init(nullptr, options, 0);
  char *name = nullptr;
  param_list *out = nullptr;
  s.GetName(&name, &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1)
    metadata(data + 1, size - 1);
  else
    segment_option(data + 1, size - 1);
  return 0;
}
