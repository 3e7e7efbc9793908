// The shell-style KEY=value files under /etc/sysconfig that root's network
// scripts source. Every line becomes an entry in file order; lines the
// console does not change are written back byte for byte, changed and new
// keys as KEY="value". Values that could change what the sourcing shell
// does are refused.
#pragma once

#include <string>
#include <vector>

struct sysconfig_entry {
  std::string key;
  std::string value;
  // The line as read, with its line feed when it had one; empty for an
  // entry the console set.
  std::string original;
  bool changed = false;
};

using sysconfig_list = std::vector<sysconfig_entry>;

// NULL when the file cannot be read (event 0x15100059 or 0x15100129).
sysconfig_list *sysconfig_load(const char *path);
// Parses the text of a whole file.
sysconfig_list *sysconfig_parse(const std::string &text);
// The file's new text.
std::string sysconfig_text(const sysconfig_list &list);
// Replaces the file through a temporary file, fsync and rename; false (the
// file untouched) when any step fails.
bool sysconfig_save(const char *path, const sysconfig_list &list);
void sysconfig_free(sysconfig_list *list);

// The first entry with exactly that key, or NULL.
const sysconfig_entry *sysconfig_get(const sysconfig_list *list, const char *key);
// Whether the shell would take value literally inside double quotes, and
// key as a variable name.
bool sysconfig_value_is_safe(const char *value);
bool sysconfig_key_is_valid(const char *key);
// Replaces the first entry with key in its place, else appends one; false
// (nothing changes) for a refused key or value.
bool sysconfig_set(sysconfig_list *list, const char *key, const char *value);
// Removes the first entry with key, if any.
void sysconfig_remove(sysconfig_list *list, const char *key);
