// The "name=value" list parser of the disk-log export.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine/translate/translator.h"
#include "platform/event_log.h"

namespace {

// Splits the text in one pass from left to right, finding an entry's end and its '=' before it
// copies the name and converts the value. Items and names are separate heap blocks, which
// release_item frees together.
constexpr u32 kOutOfMemoryEvent = 0x14100002;

void release_item(void *data) {
  auto *item = static_cast<name_value_item *>(data);
  free(item->name);
  free(item);
}

}  // namespace

struct_list *parse_name_value_list(const char *text, size_t length) {
  if (!text) return nullptr;
  struct_list *list = ListNew(nullptr, release_item);
  if (!list) {
    EventLogArg empty("", "");
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kOutOfMemoryEvent, &empty, &empty,
                    &empty, &empty, &empty, &empty, &empty);
    _exit(71);
  }
  // The terminator is counted in, because a last entry without '=' needs it to stop the next
  // search.
  if (length == 0) length = strlen(text) + 1;
  size_t start = 0;
  while (true) {
    size_t end = start;
    while (end < length && text[end] != ',' && text[end] != '\0') end++;
    size_t eq = start;
    while (eq < length && text[eq] != '=' && text[eq] != '\0') eq++;
    // That search may run past the entry: for "b,a=1" it stops at 3, beyond end 1, so b gets value
    // 0. Only reaching length is an error.
    if (eq >= length) {
      ListFree(list);
      return nullptr;
    }
    const bool has_value = text[eq] == '=' && eq < end;
    const size_t name_end = has_value ? eq : end;
    auto *item = static_cast<name_value_item *>(calloc(1, sizeof(name_value_item)));
    char *name = item ? strndup(text + start, name_end - start) : nullptr;
    if (!name) {
      free(item);
      ListFree(list);
      return nullptr;
    }
    item->name = name;
    item->value = has_value ? static_cast<int>(strtol(text + eq + 1, nullptr, 10)) : 0;
    ListAppend(list, item);
    // In "a=1," with length 0 the terminator follows the comma, so an item with an empty name is
    // added; with length 4 the list ends at the comma.
    if (end >= length || text[end] == '\0' || end + 1 >= length) return list;
    start = end + 1;
  }
}
