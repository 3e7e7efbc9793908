// One parsed INI file: loading, parsing in place, lookups, section changes
// and saving.
#include "platform/ini_file.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <string>

#include "platform/crc32.h"
#include "platform/qor_file.h"
#include "platform/state_file.h"

namespace {

// Parses a file inside one text buffer: Load cuts it into strings with NULs, and the section and
// entry records point into it. Sections written later bring their own memory, so both kinds sit
// side by side in one array. A hash index over section names serves the lookups and has to follow
// each change of a position. Save turns the records back into text. Pointers handed out last only
// until the section is replaced or removed, or the file is cleared or loaded again.
bool is_header(const char *line) {
  size_t len = strlen(line);
  return len >= 3 && line[0] == '[' && line[len - 1] == ']';
}

// The whole file in a new[] buffer with a NUL added; none when it cannot be
// read completely.
char *read_whole(const char *path, size_t *size_out) {
  _qor_file_t_ *file = qor_file_open(path, nullptr, QOR_ACCESS_READ, QOR_OPEN_EXISTING);
  if (!file) return nullptr;
  i64 size = qor_file_get_size(file);
  char *text = size >= 0 ? new (std::nothrow) char[static_cast<size_t>(size) + 1] : nullptr;
  size_t got = 0;
  while (text && got < static_cast<size_t>(size)) {
    ssize_t n = qor_file_read(file, text + got, static_cast<size_t>(size) - got);
    // A file that shrank since its size was taken ends the loop early, and the count check below
    // then refuses it.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  qor_file_close(file);
  if (!text || got != static_cast<size_t>(size)) {
    delete[] text;
    return nullptr;
  }
  text[got] = '\0';
  *size_out = got;
  return text;
}

void append_section(std::string &out, const IniSection &section) {
  if (!section.name) return;
  out += "[";
  out += section.name;
  out += "]\r\n";
  for (int i = 0; i < section.entry_count; ++i) {
    out += section.entries[i].key;
    out += "=";
    out += section.entries[i].value;
    out += "\r\n";
  }
}

// A section a write put owns its entries and buffer; a loaded one's
// entries are the file's own.
void free_section(IniSection &section) {
  // The buffer doubles as the ownership mark: without one, the entries lie in the shared pool and
  // must not be deleted singly.
  if (!section.buffer) return;
  delete[] section.entries;
  delete[] section.buffer;
}

}  // namespace

// Has to treat as equal whatever IniNameEquals does, since differing hashes end a comparison at
// once: key, KEY and "Key" in quotes all give one value.
u32 IniNameHash(const char *name) {
  u32 crc = 0xFFFFFFFFu;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    if (*p == '"') continue;
    unsigned char c = (*p >= 'a' && *p <= 'z') ? static_cast<unsigned char>(*p - 'a' + 'A') : *p;
    crc = crc32tab[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

bool IniNameEquals(const char *a, u32 hash_a, const char *b, u32 hash_b) {
  if (hash_a != hash_b) return false;
  if (*a == '"') ++a;
  if (*b == '"') ++b;
  // Stops at a's closing quote or end, where b must end as well. If b is shorter, its NUL differs
  // from a's character, so the loop never reads past it.
  for (; *a && *a != '"'; ++a, ++b) {
    if (*a != *b &&
        toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b)))
      return false;
  }
  return *b == '"' || *b == '\0';
}

IniFile *IniFile::Open(const char *path) { return new IniFile(path); }

IniFile::IniFile(const char *path) : path_usable_(false) {
  path_[0] = '\0';
  Load(path);
}

IniFile::~IniFile() { Clear(); }

void IniFile::Clear() {
  // Runs before the array is deleted, as it reads the records there. The path is kept, so
  // Load(nullptr) can read the file again.
  for (int i = 0; i < count_; ++i) free_section(sections_[i]);
  delete[] sections_;
  delete[] entry_pool_;
  delete[] text_;
  sections_ = nullptr;
  entry_pool_ = nullptr;
  text_ = nullptr;
  count_ = 0;
  loaded_ = 0;
  index_.clear();
}

bool IniFile::IndexAdd(int position) {
  if (!sections_[position].name) return true;
  try {
    index_[sections_[position].name_hash].push_back(position);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

bool IniFile::RebuildIndex() {
  index_.clear();
  try {
    index_.reserve(static_cast<size_t>(count_));
  } catch (const std::bad_alloc &) {
    return false;
  }
  for (int i = 0; i < count_; ++i) {
    if (!IndexAdd(i)) {
      index_.clear();
      return false;
    }
  }
  return true;
}

int IniFile::Load(const char *path) {
  if (path) {
    // A cut path would name another file: such a path is never used.
    path_usable_ = strlen(path) < sizeof path_;
    strcpy(path_, path_usable_ ? path : "");
  }
  // The old contents go before the new are read, so a failed load leaves an empty, unloaded
  // object.
  Clear();
  size_t size = 0;
  char *text = path_usable_ ? read_whole(path_, &size) : nullptr;
  if (!text) return 0;

  for (size_t i = 0; i < size; ++i)
    if (text[i] == '\r' || text[i] == '\t') text[i] = ' ';
  // Going left to right, each blank turned into NUL makes the next one leading too. "[A]\r\n  k=1"
  // becomes "[A] ", three NULs and "k=1"; the blank after the header is trimmed in the first walk.
  for (size_t i = 0; i < size; ++i)
    if (text[i] == '\n' || (text[i] == ' ' && (i == 0 || text[i - 1] == '\0'))) text[i] = '\0';

  // The lines are walked in place, twice: once to trim them and count the
  // headers and entries, once to fill the records. Nothing is kept per
  // line, so that lines which are neither cost nothing.
  const auto each_line = [text, size](auto &&visit) {
    for (size_t i = 0; i < size;) {
      if (!text[i]) {
        ++i;
        continue;
      }
      const size_t length = strlen(text + i);
      visit(text + i, length);
      // Uses the length taken before the visit. The second walk puts a NUL at "=", and measuring
      // again would visit the value as a line of its own.
      i += length + 1;
    }
  };
  size_t headers = 0;
  size_t entries = 0;
  each_line([&](char *line, size_t length) {
    while (length && line[length - 1] == ' ') line[--length] = '\0';
    if (is_header(line))
      ++headers;
    else if (headers > 0 && strchr(line, '='))
      ++entries;
  });
  // Positions and entry counts are kept as int, hence the limits. A file without a header counts
  // as not loaded.
  if (headers == 0 || headers > static_cast<size_t>(INT32_MAX) ||
      entries > static_cast<size_t>(INT32_MAX)) {
    delete[] text;
    return 0;
  }

  // One array holds the entries of every loaded section, each section's
  // followed by its spare slot.
  sections_ = new (std::nothrow) IniSection[headers]();
  // Two sections with 3 and 1 entries take 4 + 2 = 6 slots.
  entry_pool_ = new (std::nothrow) IniEntry[entries + headers]();
  if (!sections_ || !entry_pool_) {
    delete[] text;
    Clear();
    return 0;
  }
  // From here Clear frees the text; the failure paths above had to delete it themselves.
  text_ = text;
  size_t used = 0;
  each_line([&](char *line, size_t) {
    if (is_header(line)) {
      // With two entries in the first section, slots 0 and 1 are used, 2 stays spare and the
      // second section starts at 3.
      if (count_ > 0) ++used;  // the previous section's spare slot
      IniSection &section = sections_[count_++];
      line[strlen(line) - 1] = '\0';
      section.name = line + 1;
      section.name_hash = IniNameHash(section.name);
      section.entries = entry_pool_ + used;
    } else if (count_ > 0) {
      char *eq = strchr(line, '=');
      if (!eq) return;
      IniSection &section = sections_[count_ - 1];
      *eq = '\0';
      // Only the first "=" splits, so "a=b=c" gives the value "b=c". Blanks around it stay: "a =
      // 1" is stored under "a ".
      entry_pool_[used++] = {line, eq + 1, IniNameHash(line)};
      ++section.entry_count;
    }
  });
  if (!RebuildIndex()) {
    Clear();
    return 0;
  }
  loaded_ = 1;
  return 1;
}

int IniFile::Save(int append_last) {
  if (!path_usable_) return 0;
  std::string content;
  size_t size = 0;
  // Appending keeps the text on disk, including lines the parser dropped, which a full rewrite
  // loses. If the file cannot be read, all sections are written instead.
  char *existing = append_last && count_ > 0 ? read_whole(path_, &size) : nullptr;
  if (existing) {
    content.assign(existing, size);
    delete[] existing;
    append_section(content, sections_[count_ - 1]);
  } else {
    for (int i = 0; i < count_; ++i) append_section(content, sections_[i]);
  }
  return StateFileReplace(path_, content.data(), content.size()) == 0 ? 1 : 0;
}

int IniFile::FindSection(const char *name) const {
  if (!name) return -1;
  u32 hash = IniNameHash(name);
  const auto found = index_.find(hash);
  if (found == index_.end()) return -1;
  // Different names can share a hash, so the names are compared too. Positions ascend, so of two
  // equal names the first in the file is found.
  for (const int i : found->second)
    if (IniNameEquals(sections_[i].name, sections_[i].name_hash, name, hash)) return i;
  return -1;
}

// An empty value comes back as an empty string, a missing key as null. The index of -1 from a
// failed FindSection is accepted and gives null, which GetValue relies on.
const char *IniFile::FindValue(int index, const char *key) const {
  if (index < 0 || index >= count_ || !key) return nullptr;
  u32 hash = IniNameHash(key);
  const IniSection &section = sections_[index];
  for (int n = 0; n < section.entry_count; ++n)
    if (IniNameEquals(section.entries[n].key, section.entries[n].key_hash, key, hash))
      return section.entries[n].value;
  return nullptr;
}

const char *IniFile::GetValue(const char *section, const char *key) const {
  return FindValue(FindSection(section), key);
}

int IniFile::RemoveSection(const char *name) {
  int index = FindSection(name);
  if (index < 0) return 0;
  free_section(sections_[index]);
  for (int i = index; i + 1 < count_; ++i) sections_[i] = sections_[i + 1];
  --count_;
  // Every later position moves down one, which allocates nothing; the
  // shift above costs as much anyway.
  for (auto bucket = index_.begin(); bucket != index_.end();) {
    // Removing section 1 turns the positions {1, 3} into {2}, still ascending.
    std::vector<int> &positions = bucket->second;
    for (auto at = positions.begin(); at != positions.end();) {
      if (*at == index) {
        at = positions.erase(at);
      } else {
        if (*at > index) --*at;
        ++at;
      }
    }
    bucket = positions.empty() ? index_.erase(bucket) : std::next(bucket);
  }
  return 1;
}

int IniFile::PutSection(IniSection *section, int &added) {
  int index = FindSection(section->name);
  if (index >= 0) {
    free_section(sections_[index]);
    // The position and the name's hash stay the same, so the index needs no change.
    sections_[index] = *section;
    added = 0;
    return 1;
  }
  auto *grown = new (std::nothrow) IniSection[count_ + 1];
  if (!grown) return 0;
  for (int i = 0; i < count_; ++i) grown[i] = sections_[i];
  grown[count_] = *section;
  delete[] sections_;
  sections_ = grown;
  // IndexAdd reads the record from sections_, so the grown array must be in place first. On
  // failure count_ is not raised: the extra slot is ignored and the caller still owns the record's
  // memory.
  if (!IndexAdd(count_)) return 0;
  ++count_;
  added = 1;
  return 1;
}

const char *IniFile::SectionName(int index) const {
  return index >= 0 && index < count_ ? sections_[index].name : nullptr;
}

int IniFile::EntryCount(int index) const {
  return index >= 0 && index < count_ ? sections_[index].entry_count : 0;
}

const char *IniFile::EntryKey(int index, int n) const {
  // EntryCount gives 0 for a bad section index, so this one test covers both arguments.
  if (n < 0 || n >= EntryCount(index)) return nullptr;
  return sections_[index].entries[n].key;
}

const char *IniFile::EntryValue(int index, int n) const {
  if (n < 0 || n >= EntryCount(index)) return nullptr;
  return sections_[index].entries[n].value;
}
