// Descriptor-driven mapping of plain records to XML store documents: a
// table of descriptors, one per member, says where the member lies, how it
// is stored as a named value and which element holds the members after it.
// Names may hold variables ("NAME=value|NAME=value") replaced letter for
// letter, by convention written "${NAME}".
#pragma once

#include <cstddef>

#include "platform/types.h"
#include "transport/xml/xml_document.h"

enum : i32 {
  XML_DESC_END = -1,
  XML_DESC_PATH = 0,         // name: element path (wide text) for the members after it
  XML_DESC_NESTED = 1,       // nested: the table of a nested record
  XML_DESC_DWORD = 2,        // u32, stored as "DWORD"
  XML_DESC_BINARY = 3,       // size bytes, stored as "BINARY"
  XML_DESC_STRING = 4,       // char array of capacity size, stored as "STRING"
  XML_DESC_PASS = 5,         // secret char array of capacity size, stored as "PASS"
  XML_DESC_HEAP_STRING = 6,  // char * from malloc, stored as "STRING"
};

// Written only when the caller asks for all members.
constexpr u32 XML_DESC_FLAG_ALL_ONLY = 0x2;

struct _XML_STRUCT_DESC {
  i32 type;
  const _XML_STRUCT_DESC *nested;
  u32 offset;         // of the member in the record
  u64 size;           // bytes (BINARY) or array capacity (STRING, PASS)
  u64 default_value;  // DWORD: the value; others: pointer to the default or 0
  const void *name;   // PATH: const wchar_t *; others: const char *
  u32 flags;
};

// Every member gets its default; heap strings are not freed first.
void XML_InitStructure(const _XML_STRUCT_DESC *desc, void *record);
// Frees every heap string and sets it to none.
void XML_FreeStructure(const _XML_STRUCT_DESC *desc, void *record);
// Writes the members below node (none: the root element); element paths are
// created from the root. True when every member was written.
bool XML_SaveStructure(const _XML_STRUCT_DESC *desc, const void *record, const char *variables,
                       _XML_HANDLE *doc, _XML_NODE *node, int all);
// Reads the members present; true when every element path was found (and
// its "DELETE" mark agrees with the path).
bool XML_LoadStructure(const _XML_STRUCT_DESC *desc, void *record, const char *variables,
                       _XML_HANDLE *doc, _XML_NODE *node);
// XML_LoadStructure from a text parsed into a temporary document.
bool XML_LoadStructureFromText(const _XML_STRUCT_DESC *desc, void *record, const char *variables,
                               const char *text, size_t len);

// Saves all members into the document file at path (created 0600 when
// missing; a file that does not parse starts over with the root "ZORV") and
// writes it back. A failed save leaves the file as it was.
bool XML_SaveStructureToFile(const _XML_STRUCT_DESC *desc, const void *record,
                             const char *variables, const char *path);
// Loads the members from the document file at path; false when it cannot
// be read or parsed, or an element path is missing.
bool XML_LoadStructureFromFile(const _XML_STRUCT_DESC *desc, void *record, const char *variables,
                               const char *path);
// Saves all members into the document held as text in text (capacity *size
// bytes; a text that does not parse starts over with the root "ZORV") and
// serialises it back there: *size = bytes written with the terminator. On
// failure, or when the result does not fit, false with *size = 0 and text
// unchanged.
bool XML_SaveStructureToText(const _XML_STRUCT_DESC *desc, const void *record,
                             const char *variables, char *text, u64 *size);

// Copies text into out (size bytes) with the variables replaced; true when
// that changed it.
bool XML_ExpandVariables(const char *text, const char *variables, char *out, size_t size);
// True when replacing the variables changes text and leaves it non-empty.
bool XML_VariablesChangeText(const char *text, const char *variables);
