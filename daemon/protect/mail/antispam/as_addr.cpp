// Address records: making, comparing, label reversal and splitting.
#include "daemon/protect/mail/antispam/as_addr.h"

#include <cstring>
#include <cwchar>

#include "daemon/protect/mail/antispam/as_platform.h"

namespace {

// A null or backward range counts as empty. The cap of 254 leaves room for the terminating zero:
// 254 + 1 = 255 is the largest count the u8 length fields hold.
size_t CutLength(AsRange range) {
  if (!range.start || range.end <= range.start) return 0;
  size_t n = static_cast<size_t>(range.end - range.start);
  return n > kAsAddrMaxText ? kAsAddrMaxText : n;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// lengths without their zeros; empty texts sort first.
int CompareText(const char *a, size_t a_length, const char *b, size_t b_length, bool exact) {
  // Settled before the loop, so a text of length 0 may have any pointer.
  if (a_length == 0 || b_length == 0) return a_length == b_length ? 0 : a_length == 0 ? -1 : 1;
  size_t common = a_length < b_length ? a_length : b_length;
  for (size_t i = 0; i < common; i++) {
    if (exact) {
      u8 x = static_cast<u8>(a[i]), y = static_cast<u8>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    } else {
      // Folded characters are compared as signed, so bytes from 0x80 up sort before ASCII here but
      // after it in exact mode. An array sorted in one mode must not be searched in the other.
      signed char x = static_cast<signed char>(Upper(a[i])), y = static_cast<signed char>(Upper(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
  }
  return a_length == b_length ? 0 : a_length < b_length ? -1 : 1;
}

}  // namespace

// Header and texts share one block; the 3 added bytes are the zeros. "Al", "bob" and "com.x" take
// 2 + 3 + 5 + 3 = 13 bytes after the header, with stored lengths 3, 4 and 6.
AsAddr *MakeAddr(AsRange name, AsRange local, AsRange domain, u16 flags, u32 sequence) {
  size_t n = CutLength(name), l = CutLength(local), d = CutLength(domain);
  auto *record = static_cast<AsAddr *>(as_malloc(sizeof(AsAddr) + n + l + d + 3));
  record->flags = flags;
  record->name_length = static_cast<u8>(n + 1);
  record->local_length = static_cast<u8>(l + 1);
  record->domain_length = static_cast<u8>(d + 1);
  record->sequence = sequence;
  char *text = reinterpret_cast<char *>(record + 1);
  const AsRange parts[3] = {name, local, domain};
  const size_t lengths[3] = {n, l, d};
  for (int i = 0; i < 3; i++) {
    as_memcpy(text, parts[i].start, lengths[i]);
    text[lengths[i]] = '\0';
    text += lengths[i] + 1;
  }
  return record;
}

AsAddr *CloneAddr(const AsAddr *record) {
  // The stored lengths already count each zero, so nothing is added for them as in MakeAddr.
  size_t size = sizeof(AsAddr) + record->name_length + record->local_length + record->domain_length;
  auto *copy = static_cast<AsAddr *>(as_malloc(size));
  as_memcpy(copy, record, size);
  return copy;
}

// Null is accepted. as_free gets the address of a local copy, so the caller's own pointer keeps
// its old value and must not be used again.
void FreeAddr(AsAddr *record) {
  void *block = record;
  if (block) as_free(&block);
}

int CompareAddr(const AsAddr *a, const AsAddr *b, bool exact) {
  int c = CompareText(a->domain(), a->domain_length - 1u, b->domain(), b->domain_length - 1u, exact);
  if (c) return c;
  c = CompareText(a->local(), a->local_length - 1u, b->local(), b->local_length - 1u, exact);
  if (c) return c;
  // Local part and domain are equal by now, so testing a alone answers for both records.
  if (!exact && !a->LocalAndDomainEmpty()) return 0;
  return CompareText(a->name(), a->name_length - 1u, b->name(), b->name_length - 1u, exact);
}

namespace {

// Copies labels from the last to the first: "mail.example.com" becomes "com.example.mail". An
// output range without room returns at once, with not even a zero written.
template <class Char>
Char *ReverseInto(const Char *domain, const Char *domain_end, Char *out, Char *out_end) {
  Char *at = out;
  if (out_end <= out) return out;
  const Char *label_end = domain_end;
  while (label_end >= domain && domain < domain_end) {
    const Char *label = label_end;
    while (label > domain && label[-1] != '.') label--;
    size_t length = static_cast<size_t>(label_end - label);
    // One more character for the full stop, except before the first label written.
    size_t need = length + (at > out ? 1 : 0);
    // The last byte is kept for the zero.
    if (need <= static_cast<size_t>(out_end - 1 - at)) {
      if (at > out) *at++ = '.';
      for (size_t i = 0; i < length; i++) *at++ = label[i];
    }
    // Leaving at the first label keeps label - 1 from pointing before the text.
    if (label == domain) break;
    label_end = label - 1;
  }
  *at = 0;
  return at;
}

}  // namespace

// A null domain is read as "", so out still becomes a valid empty string if it has room.
AsRange ReverseLabels(AsRange domain, char *out, char *out_end) {
  const char *start = domain.start ? domain.start : "";
  const char *end = domain.start ? domain.end : start;
  char *written = ReverseInto(start, end, out, out_end);
  return {out, written};
}

u16 *ReverseLabels(const u16 *domain, const u16 *domain_end, u16 *out, u16 *out_end) {
  return ReverseInto(domain, domain_end, out, out_end);
}

// Both ranges point into text, which must outlive them. "a@b@c" splits into "a" and "b@c".
void SplitAddress(const char *text, AsRange *local, AsRange *domain) {
  const char *end = text + strlen(text);
  const char *at = strchr(text, '@');
  *local = {text, at ? at : end};
  *domain = at ? AsRange{at + 1, end} : AsRange{end, end};
}

void SplitAddress(const wchar_t *text, const wchar_t **local, const wchar_t **local_end,
                  const wchar_t **domain, const wchar_t **domain_end) {
  const wchar_t *end = text + wcslen(text);
  const wchar_t *at = wcschr(text, L'@');
  *local = text;
  *local_end = at ? at : end;
  *domain = at ? at + 1 : end;
  *domain_end = end;
}
