// Writes a scan log as a scan session does, for the daemon tests: the
// scan-start document naming the user, the version record and one
// detection per threat name given.
// Usage: scanlog_write FILE USER VERSION CREATED_UNIX_SECONDS [THREAT...]
// (CREATED 0 keeps the time of writing). Exit 1 when the file cannot be
// written.
#include <cstdio>
#include <cstdlib>

#include "daemon/logs/scanlog_testutil.h"
#include "platform/qor_time.h"

int main(int argc, char **argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: %s FILE USER VERSION CREATED [THREAT...]\n", argv[0]);
    return 2;
  }
  scanlog_test::ScanLog log;
  log.user = argv[2];
  log.version = argv[3];
  const long long created = atoll(argv[4]);
  if (created != 0) log.created = qor_unix_to_filetime(created);
  for (int i = 5; i < argc; i++) log.threats.push_back(argv[i]);
  return scanlog_test::write_scan_log(argv[1], log) ? 0 : 1;
}
