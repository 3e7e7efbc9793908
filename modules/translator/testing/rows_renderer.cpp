// Test binaries that link this object read event texts as a program whose
// translation module is loaded: before main, the module's row rendering, run
// in-process, goes into the event log's renderer hook.
#include <cstdlib>
#include <cstring>
#include <string>

#include "modules/translator/event_rows.h"
#include "modules/translator/translator.h"
#include "platform/disklog_render.h"

namespace {

void *render_rows(u32 type, u32 format, const void *record, u32 length) {
  EventRows rows;
  if (type != TRANSLATOR_RECORD_EVENT || format != TRANSLATOR_FORMAT_ROWS ||
      !event_rows(static_cast<const uint8_t *>(record), length, &rows))
    return nullptr;
  const std::string table = event_rows_table(rows);
  void *block = malloc(table.size());
  if (block) memcpy(block, table.data(), table.size());
  return block;
}

[[maybe_unused]] const disklog_alloc_fn replaced = DisklogAllocInstall(render_rows);

}  // namespace
