// The protection-status items' texts, one per message number the status
// word's items use; every language reads the English text.
#include "modules/translator/status_texts.h"

namespace {

// Finds the English text for a message number in a fixed table. The search goes row by row, so the
// table needs no order, and the first row would win if a number stood there twice. The texts are
// string literals: they stay valid for the whole run and callers must not free them.
struct StatusText {
  uint32_t id;
  const char *text;
};

constexpr StatusText kStatusTexts[] = {
    {0x12000003, "A product update is available."},
    {0x12000004,
     "The computer is not fully protected: scanning is off or does not act on threats."},
    {0x12000005, "E-mail protection is not running."},
    {0x12000006, "Web protection is not running."},
    {0x12000009, "Presentation mode is on."},
    {0x12000013,
     "No scheduled update task is enabled: detection data is not updated automatically."},
    {0x12000015, "The detection data is out of date."},
    {0x12000016, "The detection data is older than it should be."},
    {0x12000017, "Updates are paused."},
    {0x12000024, "The management agent is not connected."},
    {0x12000025, "Part of the protection needs attention."},
    {0x1410001C, "A protection component is not available."},
};

}  // namespace

const char *status_item_text(uint32_t id) {
  for (const StatusText &row : kStatusTexts)
    if (row.id == id) return row.text;
  // On this null, translator_text goes on to search the generated table.
  return nullptr;
}
