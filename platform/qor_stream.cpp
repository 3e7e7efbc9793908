// Named-stream primitives. Linux file systems keep no alternate data
// streams that a program could address, so every data operation on a named
// stream fails with own error 1; only their listing works (qor_listing.cpp).
#include "platform/lasterr.h"
#include "platform/qor_file_internal.h"

namespace {

int unsupported() {
  qor_lasterr_set_code(QOR_E_UNSPEC);
  return -1;
}

}  // namespace

i64 qor_stream_read_at(int, const char *, u64, void *, size_t) { return unsupported(); }
i64 qor_stream_write_at(int, const char *, u64, const void *, size_t) { return unsupported(); }
i64 qor_stream_fd_size(int, const char *) { return unsupported(); }
i64 qor_stream_path_size(const char *, const char *) { return unsupported(); }
int qor_stream_fd_truncate(int, const char *) { return unsupported(); }
int qor_stream_path_remove(const char *, const char *) { return unsupported(); }
