// Structure mapping over whole documents: files written back through the
// document layer, texts reparsed and serialised in place, and the variable
// expansion of names.
#include <cstring>

#include "platform/str.h"
#include "platform/strsubst.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"
#include "transport/xml/xml_structure.h"

namespace {

// The size of an expanded descriptor name.
constexpr size_t kNameSize = 256;

_XML_NODE *root_or_new(_XML_HANDLE *doc, bool parsed) {
  return parsed ? XML_GetRootElement(doc) : XML_CreateRootElement(doc, L"ZORV");
}

}  // namespace

bool XML_SaveStructureToFile(const _XML_STRUCT_DESC *desc, const void *record,
                             const char *variables, const char *path) {
  if (!desc || !record || !path) return false;
  _XML_HANDLE *doc = XML_OpenDocument(path, 1, 0, 0, 0, nullptr);
  if (!doc) return false;
  const bool saved = root_or_new(doc, XML_ParseSource(doc) == 0) &&
                     XML_SaveStructure(desc, record, variables, doc, nullptr, 1);
  if (!saved) doc->write_mode = 0;  // keep the file as it was
  const bool write_failed = XML_CloseDocument(doc);
  return saved && !write_failed;
}

bool XML_LoadStructureFromFile(const _XML_STRUCT_DESC *desc, void *record, const char *variables,
                               const char *path) {
  if (!desc || !record || !path) return false;
  _XML_HANDLE *doc = XML_OpenDocument(path, 0, 0, 0, 0, nullptr);
  if (!doc) return false;
  const bool ok =
      XML_ParseSource(doc) == 0 && XML_LoadStructure(desc, record, variables, doc, nullptr);
  XML_CloseDocument(doc);
  return ok;
}

bool XML_SaveStructureToText(const _XML_STRUCT_DESC *desc, const void *record,
                             const char *variables, char *text, u64 *size) {
  if (!size) return false;
  const u64 capacity = *size;
  *size = 0;
  if (!desc || !record || !text || capacity == 0) return false;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return false;
  // Copied, since the serialisation overwrites the text.
  const bool parsed = XML_ParseBufferEx(doc, text, strnlen(text, capacity), 1) == 0;
  _XML_NODE *root = root_or_new(doc, parsed);
  size_t need = 0;
  // Measured first, so that a result that does not fit leaves text alone.
  const bool ok = root && XML_SaveStructure(desc, record, variables, doc, nullptr, 1) &&
                  XML_SerializeElement(doc, root, nullptr, &need) == 2 && need <= capacity &&
                  XML_SerializeElement(doc, root, text, &need) == 0;
  XML_DestroyDocument(doc);
  if (ok) *size = need;
  return ok;
}

bool XML_ExpandVariables(const char *text, const char *variables, char *out, size_t size) {
  if (!text || !out || size == 0) return false;
  StrCopy(out, size, text);
  if (variables) StrReplaceVars(out, size, variables);
  return strcmp(out, text) != 0;
}

bool XML_VariablesChangeText(const char *text, const char *variables) {
  char expanded[kNameSize];
  return XML_ExpandVariables(text, variables, expanded, sizeof expanded) && expanded[0];
}
