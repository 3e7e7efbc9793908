// The profile-string interface over the INI cache: lookups of strings,
// integers, sections and section names, and writes of one value or a whole
// section.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ini_file.h"
#include "platform/str.h"

namespace {

// Largest key=value list IniWriteString rebuilds.
constexpr size_t kWorkAreaSize = 32768;

// Holds the cache lock for a scope, so early returns release it. IniWriteString calls
// IniWriteSection with the lock held, which takes it a second time on the same thread; the lock
// has to allow that.
class CacheLock {
 public:
  CacheLock() { IniFileCacheLock(); }
  ~CacheLock() { IniFileCacheUnlock(); }
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;
};

// The text belongs to the cached file, so the caller must hold the lock until it is done with the
// pointer.
const char *cached_value(const char *section, const char *key, const char *path) {
  if (!section || !key) return nullptr;
  IniFile *file = IniFileCacheGet(path);
  return file ? file->GetValue(section, key) : nullptr;
}

// The value copied into buf; 0 for an empty value (the default applies).
unsigned copy_value(const char *v, char *buf, unsigned size) {
  size_t n = strlen(v);
  // The text between the quotes needs n - 2 bytes and a NUL, hence n - 1 <= size. For "abc" with
  // its quotes n is 5, so size 4 suffices; in a larger buffer the copy also holds the closing
  // quote, which the NUL at index 3 cuts off.
  if (v[0] == '"' && n - 1 <= size && v[n - 1] == '"') {
    if (n == 1) return 0;
    StrCopy(buf, size, v + 1);
    buf[n - 2] = '\0';
    return static_cast<unsigned>(n - 2);
  }
  if (n >= size) {
    // The result size - 2 comes with nothing copied. For size 2 it would be 0, which IniGetString
    // takes for an empty value, so that size gets a cut copy and the full length.
    if (size != 2) return size - 2;
    StrCopy(buf, size, v);
    return static_cast<unsigned>(n);
  }
  StrCopy(buf, size, v);
  return static_cast<unsigned>(n);
}

// Appends texts each ended by NUL while they fit; a text that does not fit
// ends the list with the result size - 2. A closing NUL is added whenever it
// fits, so the list written is always closed when there is room for it.
class ListWriter {
 public:
  ListWriter(char *buf, unsigned size) : buf_(buf), size_(size) {}
  bool add(const char *a, const char *b) {
    size_t need = strlen(a) + (b ? 1 + strlen(b) : 0);
    // need leaves out the text's own NUL, so reaching size_ already means no room. On refusal
    // written_ stays, and finish closes the list after the last whole text.
    if (need + written_ >= size_) {
      truncated_ = true;
      return false;
    }
    written_ += static_cast<unsigned>(
                    snprintf(buf_ + written_, size_ - written_, b ? "%s=%s" : "%s", a, b)) +
                1;
    return true;
  }
  unsigned finish() {
    if (written_ < size_) buf_[written_] = '\0';
    // Callers have refused sizes below 2, so size_ - 2 cannot wrap.
    return truncated_ || written_ == size_ ? size_ - 2 : written_;
  }

 private:
  char *buf_;
  unsigned size_;
  unsigned written_ = 0;
  bool truncated_ = false;
};

bool has_line_break(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// A section record for the entries list, or false when an entry lacks '='
// or a text would break the file's lines.
bool build_section(const char *name, const char *entries, IniSection *out) {
  if (!*name || has_line_break(name)) return false;
  int count = 0;
  size_t total = strlen(name) + 1;
  // This pass checks and measures before anything is allocated, so a refusal has nothing to free.
  // For name "b" with "x=1" and "y=2" the total is 2 + 4 + 4 = 10; the list's closing NUL is not
  // copied.
  for (const char *e = entries; *e; e += strlen(e) + 1) {
    if (!strchr(e, '=') || has_line_break(e)) return false;
    ++count;
    total += strlen(e) + 1;
  }
  char *buffer = new char[total];
  IniEntry *list = new IniEntry[count + 1]();
  size_t name_len = strlen(name) + 1;
  memcpy(buffer, name, name_len);
  memcpy(buffer + name_len, entries, total - name_len);
  char *e = buffer + name_len;
  for (int i = 0; i < count; ++i) {
    // The first '=' splits the entry, so a value may contain more of them. Key and value point
    // into buffer, which must live as long as the list.
    char *eq = strchr(e, '=');
    *eq = '\0';
    list[i] = {e, eq + 1, IniNameHash(e)};
    e = eq + 1 + strlen(eq + 1) + 1;
  }
  *out = {buffer, IniNameHash(buffer), list, count, buffer};
  return true;
}

}  // namespace

unsigned IniGetString(const char *section, const char *key, const char *deflt, char *buf,
                      unsigned size, const char *path) {
  if (!buf || size < 2) {
    if (buf && size == 1) buf[0] = '\0';
    return 0;
  }
  CacheLock lock;
  if (const char *v = cached_value(section, key, path)) {
    unsigned result = copy_value(v, buf, size);
    if (result) return result;
  }
  StrCopy(buf, size, deflt ? deflt : "");
  return static_cast<unsigned>(strlen(buf));
}

int IniGetInt(const char *section, const char *key, int deflt, const char *path) {
  CacheLock lock;
  const char *v = cached_value(section, key, path);
  if (!v) return deflt;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  long long number = strtoll(v, nullptr, 10);
  // A number beyond int is refused rather than cut.
  if (errno == ERANGE || number > INT_MAX || number < INT_MIN) return deflt;
  return static_cast<int>(number);
}

unsigned IniGetSection(const char *section, char *buf, unsigned size, const char *path) {
  if (!section || !buf || size < 2) return 0;
  CacheLock lock;
  IniFile *file = IniFileCacheGet(path);
  int index = file ? file->FindSection(section) : -1;
  if (index < 0) return 0;
  ListWriter list(buf, size);
  for (int n = 0; n < file->EntryCount(index); ++n)
    if (!list.add(file->EntryKey(index, n), file->EntryValue(index, n))) break;
  return list.finish();
}

unsigned IniGetSectionNames(char *buf, unsigned size, const char *path) {
  if (!buf || size < 2) return 0;
  CacheLock lock;
  IniFile *file = IniFileCacheGet(path);
  if (!file) return 0;
  ListWriter list(buf, size);
  for (int i = 0; i < file->SectionCount(); ++i)
    if (file->SectionName(i) && !list.add(file->SectionName(i), nullptr)) break;
  return list.finish();
}

int IniWriteSection(const char *section, const char *entries, const char *path) {
  if (!section) return 0;
  CacheLock lock;
  IniFile *file = IniFileCacheGet(path);
  if (!file) return 0;
  if (!entries) {
    if (!file->RemoveSection(section)) return 0;
    if (file->Save(0)) return 1;
    // The section is already gone from the cached record but not from the disk, so the record is
    // dropped and the next read loads the file again.
    IniFileCacheRemove(path);
    return 0;
  }
  if (!*entries) return 0;
  IniSection record;
  if (!build_section(section, entries, &record)) return 0;
  int added = 0;
  if (!file->PutSection(&record, added)) {
    // A record that was not accepted is still owned here; after success its arrays are left to the
    // file.
    delete[] record.entries;
    delete[] record.buffer;
    IniFileCacheRemove(path);
    return 0;
  }
  if (!file->Save(added)) {
    IniFileCacheRemove(path);
    return 0;
  }
  return 1;
}

int IniWriteString(const char *section, const char *key, const char *value, const char *path) {
  if (!section && !key && !value) {
    IniFileCacheRemove(path);
    return 1;
  }
  if (!section || !key || !value) return 0;
  CacheLock lock;
  IniFile *file = IniFileCacheGet(path);
  if (!file) return 0;
  std::string list;
  bool matched = false;
  int index = file->FindSection(section);
  u32 hash = IniNameHash(key);
  // An unknown section has index -1, for which EntryCount gives 0, so the list then holds just the
  // new pair. Every key equal to the given one gets the value, not only the first.
  for (int n = 0; n < file->EntryCount(index); ++n) {
    const char *k = file->EntryKey(index, n);
    bool match = IniNameEquals(k, IniNameHash(k), key, hash);
    matched = matched || match;
    list.append(k).append("=").append(match ? value : file->EntryValue(index, n)).push_back('\0');
  }
  if (!matched) list.append(key).append("=").append(value).push_back('\0');
  list.push_back('\0');
  if (list.size() > kWorkAreaSize) return 0;
  return IniWriteSection(section, list.data(), path);
}
