// Allocating string routines and string lengths.
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/str.h"
#include "platform/str_generic.h"

namespace {

// Heap string of a (alen units) followed by b (blen units) and a terminator.
template <class C>
C *join(const C *a, size_t alen, const C *b, size_t blen) {
  // The extra unit holds the terminator; lengths count units, so the sum is scaled by sizeof(C) to
  // get bytes.
  C *out = static_cast<C *>(malloc((alen + blen + 1) * sizeof(C)));
  if (!out) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
    return nullptr;
  }
  // A zero length may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (alen) memcpy(out, a, alen * sizeof(C));
  if (blen) memcpy(out + alen, b, blen * sizeof(C));
  out[alen + blen] = 0;
  return out;
}

template <class C>
C *dup(const C *s) {
  return s ? join<C>(s, strg::len(s), nullptr, 0) : nullptr;
}

template <class C>
C *concat(const C *a, const C *b) {
  // A null operand counts as empty, so two nulls still yield an allocated empty string rather than
  // null.
  return join(a, a ? strg::len(a) : 0, b, b ? strg::len(b) : 0);
}

}  // namespace

char *StrDup(const char *s) { return dup(s); }
wchar_t *WcsDup(const wchar_t *s) { return dup(s); }
u16 *Utf16Dup(const u16 *s) { return dup(s); }

char *StrConcatAlloc(const char *a, const char *b) { return concat(a, b); }
wchar_t *WcsConcatAlloc(const wchar_t *a, const wchar_t *b) { return concat(a, b); }

size_t Utf16Len(const u16 *s) { return strg::len(s); }
// Counts the terminator, so 0 can only mean null.
size_t StrSize(const char *s) { return s ? strlen(s) + 1 : 0; }
size_t StrSizeOf(const char *s) { return strlen(s) + 1; }
