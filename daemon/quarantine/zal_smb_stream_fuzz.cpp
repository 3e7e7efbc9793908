// Fuzz target: SetTarget on fuzzed records (fields split at NUL bytes).
#include <string>
#include <vector>

#include "daemon/quarantine/zal_smb_stream.h"

// Splits the input at NUL bytes into record fields and passes them to SetTarget alone; Open is not
// called, so no share is mounted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && fields.size() < 6)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(data[i]);
  }
  fields.resize(6);
  const auto text = [&](size_t i) { return fields[i].empty() && i >= 2 ? nullptr : fields[i].c_str(); };
  const u32 object_size = size > 0 ? data[0] : 0;
  const UploadTarget target{text(0), text(1), text(2), text(3), text(4), 0x1234, object_size};
  CZalSmbStream stream;
  char out[512];
  // The second byte sets the buffer size: 10 gives 20 bytes, 255 gives 510.
  const size_t out_size = size > 1 ? data[1] * 2u : sizeof out;
  stream.SetTarget(&target, out, out_size < sizeof out ? out_size : sizeof out);
  return 0;
}
