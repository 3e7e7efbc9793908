// Reading and rewriting sysconfig files.
#include "syscon/sysconfig.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/state_file.h"

namespace {

// Parses sysconfig files into a list of entries and writes them back with as little change as
// possible. Each entry keeps its original line, and sysconfig_text rebuilds only those marked as
// changed, so comments, spacing and quoting elsewhere survive. Lookup, setting and removal all act
// on the first entry with a given key.
constexpr u32 kEventFileOpen = 0x15100059;
constexpr u32 kEventReadFailed = 0x15100129;

// Each end is checked by itself, so the quotes need not match. The second emptiness check covers a
// value that was a single quote character.
void strip_one_quote_each_end(std::string *value) {
  if (!value->empty() && (value->front() == '"' || value->front() == '\'')) value->erase(0, 1);
  if (!value->empty() && (value->back() == '"' || value->back() == '\'')) value->pop_back();
}

sysconfig_entry parse_line(const std::string &line) {
  sysconfig_entry entry;
  entry.original = line;
  std::string text = line;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  text.erase(0, start);
  // Splits at the first equals sign, so A=b=c gives key "A" and value "b=c". A line without one
  // becomes a key with an empty value.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    entry.key = text;
    return entry;
  }
  entry.key = text.substr(0, equals);
  entry.value = text.substr(equals + 1);
  strip_one_quote_each_end(&entry.value);
  return entry;
}

}  // namespace

sysconfig_list *sysconfig_parse(const std::string &text) {
  auto *list = new sysconfig_list;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line feed stays with its line, so unchanged entries are written back byte for byte.
    end = end == std::string::npos ? text.size() : end + 1;
    list->push_back(parse_line(text.substr(start, end - start)));
    start = end;
  }
  return list;
}

sysconfig_list *sysconfig_load(const char *path) {
  FILE *file = fopen(path, "re");
  if (!file) {
    EventLogArg name("File", path);
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFileOpen, &name, &reason);
    return nullptr;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, n);
  // Asked before fclose, after which the stream may no longer be used.
  const bool failed = ferror(file) != 0;
  fclose(file);
  if (failed) {
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventReadFailed);
    return nullptr;
  }
  return sysconfig_parse(text);
}

std::string sysconfig_text(const sysconfig_list &list) {
  std::string text;
  for (const sysconfig_entry &entry : list) {
    // A last line read without a line feed would otherwise run into the entry added after it.
    if (!text.empty() && text.back() != '\n') text += '\n';
    if (entry.changed)
      text += entry.key + "=\"" + entry.value + "\"\n";
    else
      text += entry.original;
  }
  return text;
}

bool sysconfig_save(const char *path, const sysconfig_list &list) {
  const std::string text = sysconfig_text(list);
  if (StateFileReplace(path, text.data(), text.size()) == 0) return true;
  EventLogArg name("File", path);
  EventLogArgErrno reason("Reason", errno);
  event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFileOpen, &name, &reason);
  return false;
}

void sysconfig_free(sysconfig_list *list) { delete list; }

const sysconfig_entry *sysconfig_get(const sysconfig_list *list, const char *key) {
  for (const sysconfig_entry &entry : *list)
    if (entry.key == key) return &entry;
  return nullptr;
}

// Values are written between double quotes with no escaping, so characters that would end the
// quotes, start an expansion or break the line are refused.
bool sysconfig_value_is_safe(const char *value) {
  return strpbrk(value, "\"\\$`\n\r") == nullptr;
}

bool sysconfig_key_is_valid(const char *key) {
  if (!*key || (*key >= '0' && *key <= '9')) return false;
  for (const char *c = key; *c; ++c)
    if (!(*c == '_' || (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') ||
          (*c >= '0' && *c <= '9')))
      return false;
  return true;
}

// Setting the value an entry already has leaves it unmarked, so its original line is kept. A new
// key goes to the end. A refused key or value leaves the list untouched.
bool sysconfig_set(sysconfig_list *list, const char *key, const char *value) {
  if (!sysconfig_key_is_valid(key) || !sysconfig_value_is_safe(value)) return false;
  for (sysconfig_entry &entry : *list) {
    if (entry.key != key) continue;
    if (entry.value != value) {
      entry.value = value;
      entry.changed = true;
    }
    return true;
  }
  sysconfig_entry entry;
  entry.key = key;
  entry.value = value;
  entry.changed = true;
  list->push_back(entry);
  return true;
}

void sysconfig_remove(sysconfig_list *list, const char *key) {
  for (auto it = list->begin(); it != list->end(); ++it) {
    if (it->key == key) {
      list->erase(it);
      // Leaves at once, since erase may invalidate the iterator.
      return;
    }
  }
}
