// Reading fields and name="value" attributes out of a line of text.
#pragma once

#include <cstddef>
#include <cwchar>

// Splits text in place into at most count fields, storing each field's start
// through the next of the count char** arguments; returns how many were
// stored. Blanks before a field are skipped; a field starting with '"' runs
// to the next '"' (the character after it is consumed as the separator);
// any other field ends at the first character of delims (";, " when none).
int StrSplitFields(char *text, const char *delims, int count, ...);

// Copies the value of the first name="value" in text whose name starts the
// text or follows a tab, blank or '"'. The buffer is emptied first. 1 when
// found and it fit; 0 when not found, unclosed, or cut (the cut value stays
// in the buffer), and for a missing buffer.
int StrAttrValue(const char *text, const char *name, char *buf, size_t size);
int WcsAttrValue(const wchar_t *text, const wchar_t *name, wchar_t *buf, size_t size);

// The attribute's value read as "%i" (decimal, 0x hexadecimal, 0 octal);
// *out is -1 unless a number was read. 1 when one was; 0 otherwise and for
// a missing out.
int StrAttrInt(const char *text, const char *name, int *out);
int WcsAttrInt(const wchar_t *text, const wchar_t *name, int *out);
