// Walking descriptor tables: defaults, saving into and loading from a
// document. A failed member never stops the walk; an element path that
// cannot be resolved does.
#include "transport/xml/xml_structure.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/charset.h"
#include "platform/str.h"
#include "platform/strsubst.h"
#include "transport/xml/xml_access.h"
#include "transport/xml/xml_internal.h"

namespace {

// Moves plain records into and out of a document by walking a descriptor table up to its
// XML_DESC_END entry. In save_walk and load_walk a path entry sets the current element for the
// entries after it, a nested entry recurses from that element, and other entries go to save_member
// or load_member. The public functions check their arguments and start at the root when no node is
// given. Records own their heap strings, so XML_InitStructure has to run before the first load and
// XML_FreeStructure when the record is done with.
constexpr size_t kNameSize = 256;

u8 *member(void *record, const _XML_STRUCT_DESC *d) {
  return static_cast<u8 *>(record) + d->offset;
}
const u8 *member(const void *record, const _XML_STRUCT_DESC *d) {
  return static_cast<const u8 *>(record) + d->offset;
}

// Outside DWORD entries the default is an address carried in an integer; 0 becomes null, which
// XML_InitStructure takes as no default.
const void *default_pointer(const _XML_STRUCT_DESC *d) {
  return reinterpret_cast<const void *>(static_cast<uintptr_t>(d->default_value));
}

// Copying the bytes works at any offset, while reading through a char ** would need an aligned
// member.
char *heap_string(const u8 *at) {
  char *s;
  memcpy(&s, at, sizeof s);
  return s;
}

void set_heap_string(u8 *at, char *s) { memcpy(at, &s, sizeof s); }

// The descriptor's name with the variables replaced, as wide text.
void expand_name(const _XML_STRUCT_DESC *d, const char *variables, wchar_t *out) {
  // Stays empty for a null name; the walks pass over path and value entries whose expanded name is
  // empty.
  char text[kNameSize] = "";
  if (d->name) {
    if (d->type == XML_DESC_PATH)
      WcsToStr(static_cast<const wchar_t *>(d->name), text, kNameSize);
    else
      StrCopy(text, kNameSize, static_cast<const char *>(d->name));
    // Variables are replaced in char text, which is why a wide path is narrowed first and widened
    // again below.
    if (variables) StrReplaceVars(text, kNameSize, variables);
  }
  StrToWcs(text, out, kNameSize);
}

// "DELETE" holding one character other than '0' marks an element deleted;
// the path decides whether it must be.
bool deleted_mark_agrees(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *path) {
  wchar_t mark[2];
  size_t len = 2;
  // len counts the terminator, so 2 means one character. A missing mark, "0" or a longer value
  // counts as not deleted.
  const bool deleted =
      XML_GetAttribute(doc, element, L"DELETE", mark, &len) == 0 && len == 2 && mark[0] != L'0';
  // With DELETE="1" on the element, the path LOGIN;ID=1 is refused; a path containing DELETE=1
  // refuses an element without the mark.
  return deleted == (wcsstr(path, L"DELETE=1") != nullptr);
}

// No start element is passed, so a path counts from the root and not from the element that was
// current before it.
_XML_NODE *resolve_path(_XML_HANDLE *doc, const wchar_t *path, int mode) {
  _XML_NODE *element = XML_FindElementByPath(doc, nullptr, path, mode);
  return element && deleted_mark_agrees(doc, element, path) ? element : nullptr;
}

// A char array need not be terminated within its capacity.
bool save_text(_XML_HANDLE *doc, _XML_NODE *at, const wchar_t *name, int type, const u8 *array,
               u64 size) {
  XmlScratch<char, 256> text;
  const size_t len = strnlen(reinterpret_cast<const char *>(array), size);
  // The extra byte holds the terminator added below: a full 16-byte array without one needs 17.
  if (!text.Reserve(len + 1)) return false;
  memcpy(text.data(), array, len);
  text.data()[len] = 0;
  return XML_SetNamedValue(doc, at, name, type, text.data(), len + 1);
}

bool save_member(const _XML_STRUCT_DESC *d, const void *record, _XML_HANDLE *doc, _XML_NODE *at,
                 const wchar_t *name) {
  const u8 *m = member(record, d);
  switch (d->type) {
    case XML_DESC_DWORD:
      return XML_SetNamedValue(doc, at, name, XML_TYPE_DWORD, m, sizeof(u32));
    case XML_DESC_BINARY:
      return XML_SetNamedValue(doc, at, name, XML_TYPE_BINARY, m, d->size);
    case XML_DESC_STRING:
      return save_text(doc, at, name, XML_TYPE_STRING, m, d->size);
    case XML_DESC_PASS:
      return save_text(doc, at, name, XML_TYPE_PASS, m, d->size);
    case XML_DESC_HEAP_STRING: {
      const char *s = heap_string(m);
      // A null heap string is stored as an empty value, not left out.
      return XML_SetNamedValue(doc, at, name, XML_TYPE_STRING, s ? s : "", 0);
    }
    default:
      return true;
  }
}

// Values are read into scratch space first, so that a member stays as it
// was unless its value was read whole.
void load_member(const _XML_STRUCT_DESC *d, void *record, _XML_HANDLE *doc, _XML_NODE *at,
                 const wchar_t *name) {
  u8 *m = member(record, d);
  XmlScratch<char, 256> scratch;
  size_t len = d->size;
  switch (d->type) {
    case XML_DESC_DWORD: {
      u32 value;
      if (XML_GetNamedDword(doc, at, name, &value)) memcpy(m, &value, sizeof value);
      return;
    }
    case XML_DESC_BINARY:
      // len goes in as the capacity and comes back as the bytes read; a shorter value replaces the
      // front of the member and leaves the rest.
      if (scratch.Reserve(len + 1) && XML_GetNamedBinary(doc, at, name, scratch.data(), &len))
        memcpy(m, scratch.data(), len);
      return;
    case XML_DESC_STRING:
    case XML_DESC_PASS: {
      // An array of capacity 0 could not hold even a terminator, so it is skipped.
      if (len == 0 || !scratch.Reserve(len)) return;
      const bool read = d->type == XML_DESC_STRING
                            ? XML_GetNamedString(doc, at, name, scratch.data(), &len)
                            : XML_GetNamedPass(doc, at, name, scratch.data(), &len);
      if (read) StrCopy(reinterpret_cast<char *>(m), d->size, scratch.data());
      return;
    }
    case XML_DESC_HEAP_STRING: {
      // The first call measures and the second reads. When the measured size is 0 the member keeps
      // its old string.
      size_t need = 0;
      if (!XML_GetNamedString(doc, at, name, nullptr, &need) || need == 0) return;
      char *text = static_cast<char *>(malloc(need + 1));
      size_t size = need + 1;
      if (!text || !XML_GetNamedString(doc, at, name, text, &size)) {
        free(text);
        return;
      }
      // The old string goes only once the new one is complete. The member must therefore hold null
      // or a malloc pointer on entry.
      free(heap_string(m));
      set_heap_string(m, text);
      return;
    }
    default:
      return;
  }
}

bool save_walk(const _XML_STRUCT_DESC *desc, const void *record, const char *variables,
               _XML_HANDLE *doc, _XML_NODE *current, int all) {
  bool ok = true;
  for (const _XML_STRUCT_DESC *d = desc; d->type != XML_DESC_END; ++d) {
    wchar_t name[kNameSize];
    expand_name(d, variables, name);
    // Tested before the type, so the flag can also hold back a nested table, or a path entry,
    // whose followers then go to the element current before it.
    if (!all && (d->flags & XML_DESC_FLAG_ALL_ONLY)) continue;
    if (d->type == XML_DESC_PATH) {
      if (!name[0]) continue;
      current = resolve_path(doc, name, XML_PATH_FIND_OR_CREATE);
      // Going on would write the following members into the previous element.
      if (!current) return false;
    } else if (d->type == XML_DESC_NESTED) {
      // current is passed by value, so paths inside the nested table do not move it for later
      // entries here. A null table counts as a failure, though XML_InitStructure and
      // XML_FreeStructure pass over it.
      if (!d->nested || !save_walk(d->nested, member(record, d), variables, doc, current, all))
        ok = false;
    } else if (name[0] && !save_member(d, record, doc, current, name)) {
      ok = false;
    }
  }
  return ok;
}

bool load_walk(const _XML_STRUCT_DESC *desc, void *record, const char *variables, _XML_HANDLE *doc,
               _XML_NODE *current) {
  bool ok = true;
  for (const _XML_STRUCT_DESC *d = desc; d->type != XML_DESC_END; ++d) {
    wchar_t name[kNameSize];
    expand_name(d, variables, name);
    if (d->type == XML_DESC_PATH) {
      if (!name[0]) continue;
      current = resolve_path(doc, name, XML_PATH_FIND);
      if (!current) return false;
    } else if (d->type == XML_DESC_NESTED) {
      if (!d->nested || !load_walk(d->nested, member(record, d), variables, doc, current))
        ok = false;
    } else if (name[0]) {
      // load_member reports nothing: an absent or unreadable value leaves both the member and the
      // result unchanged. Entries flagged XML_DESC_FLAG_ALL_ONLY are loaded like the others.
      load_member(d, record, doc, current, name);
    }
  }
  return ok;
}

}  // namespace

void XML_InitStructure(const _XML_STRUCT_DESC *desc, void *record) {
  if (!desc || !record) return;
  for (const _XML_STRUCT_DESC *d = desc; d->type != XML_DESC_END; ++d) {
    u8 *m = member(record, d);
    const void *def = default_pointer(d);
    switch (d->type) {
      case XML_DESC_NESTED:
        // Offsets in the nested table count from the start of the nested record, hence m.
        XML_InitStructure(d->nested, m);
        break;
      case XML_DESC_DWORD: {
        const u32 value = static_cast<u32>(d->default_value);
        memcpy(m, &value, sizeof value);
        break;
      }
      case XML_DESC_BINARY:
        if (def)
          memcpy(m, def, d->size);
        else
          memset(m, 0, d->size);
        break;
      case XML_DESC_STRING:
      case XML_DESC_PASS:
        StrCopy(reinterpret_cast<char *>(m), d->size, def ? static_cast<const char *>(def) : "");
        break;
      case XML_DESC_HEAP_STRING: {
        const char *text = static_cast<const char *>(def);
        // An empty default becomes null like a missing one. Others are duplicated, because
        // load_member and XML_FreeStructure later free the pointer.
        set_heap_string(m, text && *text ? StrDup(text) : nullptr);
        break;
      }
      default:
        break;
    }
  }
}

void XML_FreeStructure(const _XML_STRUCT_DESC *desc, void *record) {
  if (!desc || !record) return;
  for (const _XML_STRUCT_DESC *d = desc; d->type != XML_DESC_END; ++d) {
    if (d->type == XML_DESC_NESTED) {
      XML_FreeStructure(d->nested, member(record, d));
    } else if (d->type == XML_DESC_HEAP_STRING) {
      free(heap_string(member(record, d)));
      // With null left behind, a second call frees nothing and the record can be loaded again.
      set_heap_string(member(record, d), nullptr);
    }
  }
}

bool XML_SaveStructure(const _XML_STRUCT_DESC *desc, const void *record, const char *variables,
                       _XML_HANDLE *doc, _XML_NODE *node, int all) {
  if (!desc || !record || !doc) return false;
  _XML_NODE *current = node ? node : XML_GetRootElement(doc);
  return current && save_walk(desc, record, variables, doc, current, all);
}

bool XML_LoadStructure(const _XML_STRUCT_DESC *desc, void *record, const char *variables,
                       _XML_HANDLE *doc, _XML_NODE *node) {
  if (!desc || !record || !doc) return false;
  _XML_NODE *current = node ? node : XML_GetRootElement(doc);
  return current && load_walk(desc, record, variables, doc, current);
}

bool XML_LoadStructureFromText(const _XML_STRUCT_DESC *desc, void *record, const char *variables,
                               const char *text, size_t len) {
  if (!text || len == 0) return false;
  _XML_HANDLE *doc = XML_CreateDocument(0);
  if (!doc) return false;
  // A text that does not parse leaves the record untouched; a path that fails later leaves the
  // members loaded before it in place.
  const bool ok = XML_ParseBuffer(doc, text, len) == 0 &&
                  XML_LoadStructure(desc, record, variables, doc, nullptr);
  XML_DestroyDocument(doc);
  return ok;
}
