// Transliteration to plain ASCII: accented Latin letters to their base
// letter, Latin case changes that know the accented forms, and the upper
// half of code page 437 to look-alike ASCII characters.
#include <cstring>
#include <cwctype>

#include "platform/charset.h"
#include "platform/escape.h"
#include "platform/str.h"

namespace {

// One row per base letter: the plain letter first, then its accented forms;
// lower and upper lists match position by position.
struct AccentRow {
  // Both lists of a row must have the same length and order, since an index found in one is used
  // directly in the other.
  const wchar_t *lower;
  const wchar_t *upper;
};

// Rows are searched from the top and the first match wins. A new accented form has to be added to
// both lists at the same position, or the case changes pair wrong letters or read past the shorter
// list.
const AccentRow kAccentRows[] = {
    {L"a\u00E0\u00E1\u00E2\u00E3\u00E4\u00E5\u00E6\u0101\u0103\u0105\u01DF\u01E1\u01E3\u0201\u0203",
     L"A\u00C0\u00C1\u00C2\u00C3\u00C4\u00C5\u00C6\u0100\u0102\u0104\u01DE\u01E0\u01E2\u0200"
     L"\u0202"},
    {L"c\u0107\u0109\u010B\u010D\u0188", L"C\u0106\u0108\u010A\u010C\u0188"},
    {L"d\u010F\u0111", L"D\u010E\u00D0"},
    {L"e\u00E8\u00E9\u00EA\u00EB\u0113\u0115\u0117\u0119\u011B\u0205\u0207",
     L"E\u00C8\u00C9\u00CA\u00CB\u0112\u0114\u0116\u0118\u011A\u0204\u0206"},
    {L"g\u011D\u011F\u0121\u0123\u01F5", L"G\u011C\u011E\u0120\u0122\u01F4"},
    {L"h\u0125\u0127", L"H\u0124\u0126"},
    {L"i\u00EC\u00ED\u00EF\u0209\u0129\u012B\u00EE\u012D\u012F\u0131\u020B\u01D0",
     L"I\u00CC\u00CD\u00CF\u0208\u0128\u012A\u00CE\u012C\u012E\u0130\u020A\u01CF"},
    {L"j\u0135", L"J\u0134"},
    {L"k\u0137", L"K\u0136"},
    {L"l\u013A\u013C\u013E\u0140\u0142", L"L\u0139\u013B\u013D\u013F\u0141"},
    {L"n\u0144\u0146\u0148\u1E45\u1E47\u1E49\u1E4B",
     L"N\u0143\u0145\u0147\u1E44\u1E46\u1E48\u1E4A"},
    {L"o\u00F2\u00F3\u00F4\u00F5\u00F6\u00F8\u014D\u014F\u0151\u0153\u020D\u020F",
     L"O\u00D2\u00D3\u00D4\u00D5\u00D6\u00D8\u014C\u014E\u0150\u0152\u020C\u020E"},
    {L"r\u0155\u0157\u0159\u0211\u0213", L"R\u0154\u0156\u0158\u0210\u0212"},
    {L"s\u015B\u015D\u015F\u0161", L"S\u015A\u015C\u015E\u0160"},
    {L"t\u0163\u0165\u0167", L"T\u0162\u0164\u0166"},
    {L"u\u00F9\u00FA\u00FB\u00FC\u0169\u016B\u016D\u016F\u0171\u0173\u01D4\u01D6\u01D8\u01DA\u01DC",
     L"U\u00D9\u00DA\u00DB\u00DC\u0168\u016A\u016C\u016E\u0170\u0172\u01D3\u01D5\u01D7\u01D9"
     L"\u01DB"},
    {L"y\u00FD\u0177", L"Y\u00DD\u0176"},
    {L"z\u017A\u017C\u017E", L"Z\u0179\u017B\u017D"},
};

// ASCII look-alikes of code page 437's bytes 0x80..0xFF.
const char kCp437Fold[] =
    "CueaaaaceeeiiiAA"
    "EaAooouuyOUc?Y?f"
    "aiounNao?????"
    "!<>"  // split so that no trigraph forms
    "????????????????????????????????????????????????????????????????"
    "??????????.??2? ";
// 128 characters for 0x80 to 0xFF plus the terminator; a missing character would shift every
// look-alike after it.
static_assert(sizeof(kCp437Fold) == 129, "one look-alike per upper-half byte");

// Position of c in list from index `from`; -1 when absent.
int position_in(const wchar_t *list, wchar_t c, int from) {
  for (int i = from; list[i]; ++i)
    if (list[i] == c) return i;
  return -1;
}

// Replaces one byte by one byte, so the length stays the same: 0x80 becomes 'C' and 0x9B, at index
// 27, becomes 'c'.
void fold_cp437(char *text) {
  for (char *p = text; *p; ++p) {
    // Where char is signed, upper-half bytes are negative and would fail the comparison and spoil
    // the index.
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte >= 0x80) *p = kCp437Fold[byte - 0x80];
  }
}

}  // namespace

// Works in place, one character for one, so the text never grows: U+00C9 becomes "E" and U+00E6 a
// single "a". Characters in no row stay as they are, and a null text is returned as null.
wchar_t *WcsStripAccents(wchar_t *text) {
  for (wchar_t *p = text; p && *p; ++p) {
    for (const AccentRow &row : kAccentRows) {
      if (position_in(row.lower, *p, 1) > 0) {
        *p = row.lower[0];
        break;
      }
      if (position_in(row.upper, *p, 1) > 0) {
        *p = row.upper[0];
        break;
      }
    }
  }
  return text;
}

wchar_t *WcsToLowerLatin(wchar_t *text) {
  for (wchar_t *p = text; p && *p; ++p) {
    for (const AccentRow &row : kAccentRows) {
      // Searching from 0 includes the plain letter, so "E" and its accented forms are handled by
      // the same lookup.
      int i = position_in(row.upper, *p, 0);
      if (i >= 0) {
        *p = row.lower[i];
        break;
      }
    }
    // Covers letters without a row, such as "B"; a letter the table has already lowered is outside
    // this range.
    if (*p >= L'A' && *p <= L'Z') *p += L'a' - L'A';
  }
  return text;
}

// The table goes first, so its accented letters do not depend on the locale; towupper then handles
// what the table lacks, following the current locale.
wchar_t *WcsToUpperLatin(wchar_t *text) {
  for (wchar_t *p = text; p && *p; ++p) {
    for (const AccentRow &row : kAccentRows) {
      int i = position_in(row.lower, *p, 0);
      if (i >= 0) {
        *p = row.upper[i];
        break;
      }
    }
    *p = static_cast<wchar_t>(towupper(static_cast<wint_t>(*p)));
  }
  return text;
}

// Folding happens after the copy, inside buf, so the input is left untouched. A null text gives an
// empty result, and the returned length is that of the text actually held in buf.
size_t StrToAsciiFold(const char *text, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  StrCopy(buf, size, text ? text : "");
  fold_cp437(buf);
  return strlen(buf);
}

size_t WcsToAsciiFold(const wchar_t *text, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  // Terminates buf up front, because a null text skips the conversion and the fold and strlen
  // still read it.
  buf[0] = '\0';
  if (text) WcsToStr(text, buf, size);
  // Runs on the converted bytes, so any byte from 0x80 up that the conversion leaves is read as
  // code page 437.
  fold_cp437(buf);
  return strlen(buf);
}
