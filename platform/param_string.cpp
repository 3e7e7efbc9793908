// Parameter strings: building, joining with escapes, splitting and
// placeholder expansion.
#include "platform/param_string.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/strformat.h"

ParamStringList::ParamStringList(char separator, char escape) { Init(separator, escape); }

ParamStringList::~ParamStringList() {
  FreeEntries();
  free(specials_);
}

// Empties the list before allocating, so a 0 return leaves no entries and no earlier join.
// Separator and escape are set by then, and NeedsEscape copes with the null specials_.
int ParamStringList::Init(char separator, char escape) {
  FreeEntries();
  text_.Clear();
  joined_ = nullptr;
  separator_ = separator;
  escape_ = escape;
  free(specials_);
  specials_ = static_cast<char *>(malloc(2));
  if (!specials_) return 0;
  specials_[0] = separator;
  specials_[1] = '\0';
  return 1;
}

void ParamStringList::FreeEntries() {
  for (long i = 0; i < entries_.GetSize(); ++i) free(entries_[i]);
  entries_.SetSize(0);
}

// The NUL test matters because strchr also finds the terminator of specials_ and would report '\0'
// as special.
bool ParamStringList::NeedsEscape(char c) const {
  // Without its specials (no memory at Init) the separator still counts.
  return c == escape_ || c == separator_ || (specials_ && c != '\0' && strchr(specials_, c));
}

int ParamStringList::AddEntry(int numeric, const char *name, const char *value) {
  if (!value) return 1;
  // The format adds four characters and a NUL to the two strings. Name "Code" with value "5" needs
  // 10 bytes and gets 21.
  size_t size = strlen(name) + strlen(value) + 16;
  char *entry = static_cast<char *>(malloc(size));
  if (!entry) return 0;
  StrPrintf(entry, size, "%c{%s}=%s", numeric ? '#' : '$', name, value);
  try {
    // Growing the array may throw, and until the assignment the entry belongs to nobody but this
    // call, so the handler frees it.
    long n = entries_.GetSize();
    entries_.SetSize(n + 1);
    entries_[n] = entry;
  } catch (const std::bad_alloc &) {
    free(entry);
    return 0;
  }
  // Reached only after a successful add; a failed one leaves the cached join usable.
  joined_ = nullptr;
  return 1;
}

int ParamStringList::AddText(const char *name, const char *text) { return AddEntry(0, name, text); }

int ParamStringList::AddCode(const char *name, unsigned code) {
  char number[16];
  StrPrintf(number, sizeof number, "%u", code);
  return AddEntry(1, name, number);
}

int ParamStringList::AddPair(const char *name, unsigned a, int b) {
  char pair[32];
  StrPrintf(pair, sizeof pair, "%u,%d", a, b);
  return AddEntry(1, name, pair);
}

const char *ParamStringList::Join() {
  if (joined_) return joined_;
  if (entries_.GetSize() == 0) return nullptr;
  text_.Clear();
  for (long i = 0; i < entries_.GetSize(); ++i) {
    if (i > 0 && !text_.AppendChar(separator_)) return nullptr;
    for (const char *p = entries_[i]; *p; ++p) {
      if (NeedsEscape(*p) && !text_.AppendChar(escape_)) return nullptr;
      if (!text_.AppendChar(*p)) return nullptr;
    }
  }
  // joined_ is set only after the NUL is in, so a join that fails halfway is built afresh by the
  // next call.
  if (!text_.AppendChar('\0')) return nullptr;
  joined_ = text_.Data();
  return joined_;
}

int ParamStringList::Split(const char *text, CArray<const char *, const char *const &> *out) {
  if (!text || !out) return 0;
  out->SetSize(0);
  // Split refills the storage Join's result points to, so the cached pointer is dropped first.
  joined_ = nullptr;
  text_.Clear();
  if (*text == '\0') return 1;
  // Pieces go to the text storage back to back; their offsets are listed
  // once the storage has stopped moving.
  CArray<size_t, size_t> starts;
  try {
    // The first piece starts at offset 0, which relies on SetSize zeroing new elements.
    starts.SetSize(1);
    for (const char *p = text;; ++p) {
      // Tested before the separator, so in "x\|y" the '|' falls through to the append as plain
      // text.
      if (*p == escape_ && p[1] != '\0') {
        ++p;
      } else if (*p == escape_) {
        continue;
      } else if (*p == separator_ || *p == '\0') {
        if (!text_.AppendChar('\0')) return 0;
        if (*p == '\0') break;
        long n = starts.GetSize();
        starts.SetSize(n + 1);
        starts[n] = text_.Length();
        continue;
      }
      if (!text_.AppendChar(*p)) return 0;
    }
    out->SetSize(starts.GetSize());
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // For "a|b" the storage holds a, NUL, b, NUL and the starts are 0 and 2.
  for (long i = 0; i < starts.GetSize(); ++i) (*out)[i] = text_.Data() + starts[i];
  return 1;
}

int ParamStringList::Expand(InlineString<256> *out, const char *tmpl, const char *joined) {
  if (!out || !tmpl || !joined) return 0;
  CArray<const char *, const char *const &> entries;
  if (!Split(joined, &entries)) return 0;
  const char *p = tmpl;
  for (const char *open; (open = strstr(p, "${")) != nullptr;) {
    const char *close = strchr(open + 2, '}');
    if (!close) break;
    if (!out->Append(p, static_cast<size_t>(open - p))) return 0;
    // Counts the braces and the dollar sign: "${File}" gives 7, so entry[7] must be '=' and the
    // value begins at entry[8]. Comparing from the '$' also keeps "#{...}" entries from matching.
    size_t len = static_cast<size_t>(close - open) + 1;
    if (len <= 255) {
      for (long i = 0; i < entries.GetSize(); ++i) {
        const char *entry = entries[i];
        if (strncmp(entry, open, len) == 0 && entry[len] == '=') {
          if (!out->Append(entry + len + 1, strlen(entry + len + 1))) return 0;
          break;
        }
      }
    }
    p = close + 1;
  }
  // Copies the rest, including an unclosed "${", and counts the NUL in out's length.
  return out->Append(p, strlen(p) + 1);
}
