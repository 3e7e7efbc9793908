// What the XML store's files share: the document record, its text buffers,
// the value reader and writer, and component resolution.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include "platform/types.h"
#include "transport/xml/xml_document.h"
#include "transport/xml/xml_node_pool.h"

struct _qor_file_t_;

constexpr u64 XML_BUFFER_STEP = 4096;

// Source text, value buffer or output buffer of a document.
struct XmlTextBuffer {
  u8 *data;
  u64 spare;
  u64 cursor;  // read position, or write position while writing
  u64 used;    // bytes used, or written so far during serialisation
  u64 capacity;
  u32 overflow;  // a write found the buffer full and not growable
  u32 growable;  // grows in steps of XML_BUFFER_STEP
  u32 ascii;     // the document's creation option
};

using XmlNodePool = CMemoryStoreTemplate<_XML_NODE, CMemoryStoreManager>;

constexpr u64 XML_POOL_FIRST_CHUNK = 8;

struct _XML_HANDLE {
  _XML_HANDLE() : pool(XML_POOL_FIRST_CHUNK) {}

  _qor_file_t_ *file = nullptr;
  char *path = nullptr;  // of the bound file, for writing it back
  u8 *source = nullptr;
  u32 source_owned = 0;
  u64 source_cursor = 0;
  u64 source_length = 0;
  u32 ascii = 0;
  XmlTextBuffer values{};  // data none: a read-only document
  XmlTextBuffer output{};
  u32 write_mode = 0;  // 0 not bound for writing; 2: flush before closing
  u32 scrambled = 0;   // the bound file's content is XOR-scrambled
  _XML_NODE document{};
  XmlNodePool pool;
};

// --- text buffers (xml_text_buffer.cpp) ---

// An empty growable buffer of XML_BUFFER_STEP bytes; false when out of memory.
bool xml_buffer_init(XmlTextBuffer *buf, u32 ascii);
void xml_buffer_free(XmlTextBuffer *buf);
// Appends n bytes: grows a growable buffer; a full fixed one only counts
// them and sets overflow. False when a growable buffer cannot grow.
bool xml_buffer_write(XmlTextBuffer *buf, const void *bytes, size_t n);
bool xml_buffer_put(XmlTextBuffer *buf, u8 byte);

// Frees a document text of len bytes after wiping it: it may hold secrets.
inline void xml_text_free(void *text, size_t len) {
  if (text) explicit_bzero(text, len);
  free(text);
}

// --- value coding (xml_value_coding.cpp) ---

// Reads the characters of an attribute's escaped value.
struct XmlValueReader {
  const u8 *at;
  const u8 *end;
};
// The bytes of attr's value, from the source text or the value buffer.
XmlValueReader xml_value_reader(const _XML_HANDLE *doc, const _XML_NODE *attr);
// 1 with the next character in *code, 0 at the end, -1 when the value is
// unreadable.
int xml_value_next(XmlValueReader *reader, u32 *code);
// Appends code in its escaped form (buf->ascii chooses references or UTF-8).
bool xml_escape_char(XmlTextBuffer *buf, u32 code);

// Decodes attr's value into out (capacity cap characters, none: only
// counting): true with *count characters, false when unreadable or
// (with out) when it does not fit with its terminator.
bool xml_value_decode(const _XML_HANDLE *doc, const _XML_NODE *attr, wchar_t *out, size_t cap,
                      size_t *count);

// --- nodes (xml_document.cpp) ---

_XML_NODE *xml_node_new(_XML_HANDLE *doc, u32 type, const wchar_t *name, size_t name_len);
// Appends node at *link (the end of parent's child list).
void xml_node_link(_XML_NODE *parent, _XML_NODE **link, _XML_NODE *node);
// Returns an attribute or a whole subtree, not linked anywhere, to the pool.
void xml_node_release(_XML_HANDLE *doc, _XML_NODE *node);

// --- attributes (xml_attributes.cpp) ---

// Points the attribute name of element (created when missing) at the escaped
// value bytes [start, end) of the source text (buffer 0) or the value buffer.
bool xml_attribute_bind(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name, u32 buffer,
                        u64 start, u64 end);
// Stores a value of printable ASCII bytes (escaped as needed): 0 or 1.
int xml_set_attribute_ascii(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                            const char *text, size_t len);

// Storage for a value: on the stack up to N units, else on the heap. The
// bytes are wiped when it goes, since values may be secrets.
template <class T, size_t N>
class XmlScratch {
 public:
  XmlScratch() = default;
  XmlScratch(const XmlScratch &) = delete;
  XmlScratch &operator=(const XmlScratch &) = delete;
  ~XmlScratch() { Release(); }

  // Room for n units, of which the caller uses no more; false when out of
  // memory. Earlier contents are lost when it grows.
  bool Reserve(size_t n);
  T *data() { return data_; }
  size_t capacity() const { return capacity_; }

 private:
  void Release();

  T stack_[N];
  T *heap_ = nullptr;
  T *data_ = stack_;
  size_t capacity_ = N;
  size_t reserved_ = 0;  // units that may hold data
};

template <class T, size_t N>
bool XmlScratch<T, N>::Reserve(size_t n) {
  if (n <= capacity_) {
    if (n > reserved_) reserved_ = n;
    return true;
  }
  Release();
  if (n > SIZE_MAX / sizeof(T)) return false;
  heap_ = static_cast<T *>(malloc(n * sizeof(T)));
  if (!heap_) return false;
  data_ = heap_;
  capacity_ = reserved_ = n;
  return true;
}

template <class T, size_t N>
void XmlScratch<T, N>::Release() {
  explicit_bzero(data_, reserved_ * sizeof(T));
  free(heap_);
  heap_ = nullptr;
  data_ = stack_;
  capacity_ = N;
  reserved_ = 0;
}

// The decoded value of an attribute as wide text.
struct XmlWideValue {
  XmlScratch<wchar_t, 1024> text;
  size_t count = 0;  // characters without the terminator
};
// False when the attribute is missing or its value cannot be decoded.
bool xml_attribute_load(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                        XmlWideValue *value);
// The value as ASCII text (Base64, numbers): false also for any character
// outside ASCII.
bool xml_attribute_load_ascii(_XML_HANDLE *doc, _XML_NODE *element, const wchar_t *name,
                              XmlScratch<char, 1024> *text, size_t *len);

// --- named values (xml_named_values.cpp) ---

// The named value called name when it has that type.
_XML_NODE *xml_find_named_typed(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *name,
                                int type);

// --- paths (xml_path.cpp) ---

// Resolves one path component of len characters below parent.
_XML_NODE *xml_resolve_component(_XML_HANDLE *doc, _XML_NODE *parent, const wchar_t *component,
                                 size_t len, int mode, bool *created);
