// Section-oriented lookups in key=value files and the section writer.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kv_file.h"
#include "platform/kv_internal.h"
#include "platform/state_file.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

constexpr size_t kScratchSize = 4096;

// Reads a file item by item; each item is handed to the visitor with the
// section it lies in (none before the first header). Reading stops at the
// first error. False when the file cannot be opened.
template <typename Visit>
bool for_each_item(const char *path, Visit visit) {
  FILE *f = path ? fopen(path, "re") : nullptr;
  if (!f) return false;
  char *buf = nullptr;
  size_t cap = 0;
  int line_no = 0;
  std::string section;
  bool in_file_section = false;
  for (;;) {
    cfg_item *item = nullptr;
    if (cfg_read_item(f, &line_no, &item, &buf, &cap) != CFG_OK || !item) break;
    if (item->kind == CFG_ITEM_SECTION) {
      section = static_cast<const char *>(item->data);
      in_file_section = true;
    }
    bool go_on = visit(*item, in_file_section ? section.c_str() : nullptr);
    cfg_item_free(item);
    if (!go_on) break;
  }
  free(buf);
  fclose(f);
  return true;
}

bool same_name(const char *a, const char *b) { return a && b && StrICmp(a, b) == 0; }

// A list of NUL-ended texts, closed by one more NUL, that keeps room for
// that closing NUL: a text that does not fit ends the list.
class TextList {
 public:
  TextList(char *out, size_t size) : out_(out), size_(size) {}
  bool add(const char *text) {
    size_t len = strlen(text);
    if (full_ || size_ < 2 || used_ + len + 1 > size_ - 1) {
      full_ = true;
      return false;
    }
    memcpy(out_ + used_, text, len + 1);
    used_ += len + 1;
    ++count_;
    return true;
  }
  // Closes the list: its byte count, closing NUL included.
  size_t close() {
    if (size_ == 0) return 0;
    out_[used_] = '\0';
    return used_ + 1;
  }
  size_t count() const { return count_; }

 private:
  char *out_;
  size_t size_;
  size_t used_ = 0;
  size_t count_ = 0;
  bool full_ = false;
};

size_t copy_default(const char *deflt, char *out, size_t size) {
  StrCopy(out, size, deflt ? deflt : "");
  return strlen(out);
}

}  // namespace

long cfg_get_long(const char *section, const char *key, long deflt, const char *path) {
  long result = deflt;
  for_each_item(path, [&](const cfg_item &item, const char *in) {
    auto *var = static_cast<const variable *>(item.data);
    if (item.kind != CFG_ITEM_VARIABLE || !same_name(in, section) || !same_name(var->name, key))
      return true;
    if (var->type == VARIABLE_LONG && var->value) result = *static_cast<long *>(var->value);
    return false;
  });
  return result;
}

size_t cfg_get_value(const char *section, const char *key, const char *deflt, char *out,
                     size_t size, const char *path) {
  if (!out || size == 0) return 0;
  if (section && key) {
    bool found = false;
    for_each_item(path, [&](const cfg_item &item, const char *in) {
      auto *var = static_cast<const variable *>(item.data);
      if (item.kind != CFG_ITEM_VARIABLE || !same_name(in, section) || !same_name(var->name, key))
        return true;
      char number[32];
      const char *text = var->type == VARIABLE_INT ? nullptr : cfg_value_text(var, number);
      if (text) {
        StrCopy(out, size, text);
        found = true;
      }
      return false;
    });
    return found ? strlen(out) : copy_default(deflt, out, size);
  }
  TextList list(out, size);
  for_each_item(path, [&](const cfg_item &item, const char *in) {
    if (!section && item.kind == CFG_ITEM_SECTION)
      return list.add(static_cast<const char *>(item.data));
    if (section && item.kind == CFG_ITEM_VARIABLE && same_name(in, section))
      return list.add(static_cast<const variable *>(item.data)->name);
    return true;
  });
  if (list.count() == 0) return copy_default(deflt, out, size);
  return list.close();
}

size_t cfg_get_section(const char *section, char *out, size_t size, const char *path) {
  if (!out || size == 0) return 0;
  TextList list(out, size);
  bool opened = for_each_item(path, [&](const cfg_item &item, const char *in) {
    if (item.kind != CFG_ITEM_VARIABLE || !same_name(in, section)) return true;
    auto *var = static_cast<const variable *>(item.data);
    char number[32];
    const char *text = cfg_value_text(var, number);
    if (!text) return true;
    char scratch[kScratchSize];
    StrPrintf(scratch, sizeof scratch, "%s=%s", var->name, text);
    return list.add(scratch);
  });
  return opened ? list.close() : 0;
}

int cfg_write_section(const char *section, const char *lines, const char *path) {
  if (!section || !lines || !path) return 0;
  std::string content;
  FILE *f = fopen(path, "re");
  if (!f && errno != ENOENT) return 0;
  if (f) {
    // Copies the file without the section. Lines the reader cannot parse
    // are kept as they are, so nothing after them is lost.
    char *buf = nullptr;
    size_t cap = 0;
    int line_no = 0;
    bool dropping = false;
    int status;
    for (;;) {
      cfg_item *item = nullptr;
      status = cfg_read_item(f, &line_no, &item, &buf, &cap);
      if (status == CFG_NO_MEMORY || status == CFG_READ_ERROR) break;
      if (status != CFG_OK) {
        if (!dropping) {
          content += buf;
          if (content.back() != '\n') content += '\n';
        }
        continue;
      }
      if (!item) break;
      if (item->kind == CFG_ITEM_SECTION) {
        const char *name = static_cast<const char *>(item->data);
        dropping = same_name(name, section);
        if (!dropping) content += "[" + std::string(name) + "]\n";
      } else if (!dropping) {
        auto *var = static_cast<const variable *>(item->data);
        char number[32];
        if (const char *text = cfg_value_text(var, number))
          content += std::string(var->name) + "=" + text + "\n";
      }
      cfg_item_free(item);
    }
    free(buf);
    fclose(f);
    // An unreadable file is left alone rather than rewritten from part of it.
    if (status == CFG_NO_MEMORY || status == CFG_READ_ERROR) return 0;
  }
  content += "[" + std::string(section) + "]\n";
  for (const char *line = lines; *line; line += strlen(line) + 1)
    content += std::string(line) + "\n";
  return StateFileReplace(path, content.data(), content.size()) == 0 ? 1 : 0;
}
