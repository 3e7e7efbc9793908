// Interim query: no record is collected, so announces find nothing new and
// every record keeps its delivered flag as it was stored.
#include "daemon/logs/disklog_query.h"

int disklog_query(const char *path, disklog_store *store, u32, disklog_query_entry **, u32,
                  u32 *used, _t_zorvs_scanner_ *) {
  *used = 0;
  return path && store ? 0 : DISKLOG_QUERY_MISSING;
}
