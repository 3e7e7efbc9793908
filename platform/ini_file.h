// INI files: [section] headers followed by key=value lines, read through a
// process-wide cache with one parsed object per path (paths compare
// ignoring case), and written back as a whole through a temporary file.
// Section names and keys compare ignoring ASCII case and surrounding double
// quotes. The profile functions take the cache lock themselves.
#pragma once

#include <unordered_map>
#include <vector>

#include "platform/types.h"

struct IniEntry {
  char *key;
  char *value;
  u32 key_hash;
};

struct IniSection {
  char *name;
  u32 name_hash;
  IniEntry *entries;  // room for entry_count + 1; a written section's own (new[])
  int entry_count;
  char *buffer;  // name and entries of a written section; owned (new[]); none for a loaded one
};

// CRC-32 of name with double quotes skipped and a..z taken as A..Z.
u32 IniNameHash(const char *name);
bool IniNameEquals(const char *a, u32 hash_a, const char *b, u32 hash_b);

// One parsed file.
class IniFile {
 public:
  static constexpr int kPathSize = 4096;

  // Creates the object for path (a path longer than kPathSize - 1 is never
  // read or written) and loads it.
  static IniFile *Open(const char *path);
  explicit IniFile(const char *path);
  ~IniFile();
  IniFile(const IniFile &) = delete;
  IniFile &operator=(const IniFile &) = delete;

  // Reads and parses the file (path none: the kept one). 1 when loaded.
  int Load(const char *path);
  void Clear();
  // Rewrites the file from the sections. With append_last, the file as it
  // is on disk followed by the last section. 1/0.
  int Save(int append_last);

  int FindSection(const char *name) const;
  const char *FindValue(int index, const char *key) const;
  const char *GetValue(const char *section, const char *key) const;
  // Removes the first section of that name. 1/0.
  int RemoveSection(const char *name);
  // Takes over the record's entries and buffer: replaces the first section
  // of the same name in place, or appends (added = 1). 1/0.
  int PutSection(IniSection *section, int &added);

  const char *GetPath() const { return path_; }
  int IsLoaded() const { return loaded_; }
  int SectionCount() const { return count_; }
  const char *SectionName(int index) const;
  int EntryCount(int index) const;
  const char *EntryKey(int index, int n) const;
  const char *EntryValue(int index, int n) const;

 private:
  char path_[kPathSize];
  bool path_usable_;
  int loaded_ = 0;
  char *text_ = nullptr;
  IniSection *sections_ = nullptr;
  // The entries of every loaded section (written ones own theirs): memory
  // stays in proportion to the file whatever its lines.
  IniEntry *entry_pool_ = nullptr;
  int count_ = 0;
  // Positions of the named sections by name hash, ascending: equal names
  // hash alike, so a lookup checks a few candidates, not every section.
  std::unordered_map<u32, std::vector<int>> index_;

  // false when memory ran out (the index then is empty).
  bool RebuildIndex();
  bool IndexAdd(int position);
};

// --- the cache (ini_cache.cpp) ---

void IniFileCacheLock();
void IniFileCacheUnlock();
// The caller holds the lock while it uses the object. None for no path or a
// path too long to keep.
IniFile *IniFileCacheGet(const char *path);
void IniFileCacheRemove(const char *path);
void IniFileCacheFreeAll();

// --- the profile interface (ini_profile.cpp) ---
// A size below 2 gives 0.

// The value, or deflt when the key is missing or its value empty; a value
// in double quotes loses them. A value that does not fit: size - 2 and buf
// unchanged (size 2: what fits, and the value's length).
unsigned IniGetString(const char *section, const char *key, const char *deflt, char *buf,
                      unsigned size, const char *path);
int IniGetInt(const char *section, const char *key, int deflt, const char *path);
// "key=value" texts each ended by NUL, closed by a second NUL: the bytes
// written without the closing NUL; size - 2 when the list did not fit.
unsigned IniGetSection(const char *section, char *buf, unsigned size, const char *path);
unsigned IniGetSectionNames(char *buf, unsigned size, const char *path);
// All three none: forget the cached file (1). value replaces the value of
// every entry of key in section, or is appended. 1/0.
int IniWriteString(const char *section, const char *key, const char *value, const char *path);
// entries: key=value texts each ended by NUL, closed by an empty text; none
// removes the section. Keys, values and names with line breaks are refused.
// 1/0.
int IniWriteSection(const char *section, const char *entries, const char *path);
