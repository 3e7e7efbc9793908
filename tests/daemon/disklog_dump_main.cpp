// Prints the records of a disk-log store file, one JSON object a line:
// kind, value, flags word and the body in hex. Read-only, through the
// store's own reader. Exit 1 when the file holds no store.
#include <cstdio>
#include <vector>

#include "daemon/logs/disklog_store.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  disklog_store *store = disklog_store_open(argv[1], 0);
  if (!store) return 1;
  std::vector<u8> record(1 << 20);
  for (;;) {
    u32 size = static_cast<u32>(record.size());
    if (disklog_store_read_current(store, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   record.data(), &size) != 0 ||
        size < DISKLOG_RECORD_HEADER_SIZE)
      break;
    const disklog_record_header header = disklog_decode_record_header(record.data());
    printf("{\"kind\": %u, \"value\": %u, \"flags\": %u, \"body\": \"", header.kind, header.value,
           header.flags);
    for (u32 i = header.header_length; i < size; i++) printf("%02x", record[i]);
    printf("\"}\n");
    if (disklog_store_skip(store) != 0) break;
  }
  disklog_store_close(store);
  return 0;
}
