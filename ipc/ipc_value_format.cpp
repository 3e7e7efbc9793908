// Formatting a received typed-value list into one line of text. The list
// comes from another process, so each conversion of its format is checked
// against a strict grammar before it reaches printf, each value must match
// its conversion exactly, and nothing is read past the message.
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "ipc/ipc_value_list.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/translate.h"

namespace {

constexpr size_t kValueHeader = 12;
constexpr char kConversionLetters[] = "cideEfgGosuxXp%";
constexpr size_t kMaxDigits = 4;  // of a width or a precision

struct Value {
  u32 kind, type, size;
  const u8 *data;
  u64 at;  // offset of the value's header
};

// The value whose header is at `at`, when header and data lie inside total.
bool read_value(const u8 *bytes, u64 total, u64 at, Value *v) {
  if (at + kValueHeader > total) return false;
  u32 head[3];
  memcpy(head, bytes + at, sizeof head);
  if (at + kValueHeader + head[2] > total) return false;
  *v = {head[0], head[1], head[2], bytes + at + kValueHeader, at};
  return true;
}

bool is_string(const Value &v) {
  return v.type == IPC_TYPE_STRING && v.size > 0 && memchr(v.data, 0, v.size);
}

// Translations are cached by the address of their id for the life of the
// process, so ids that arrive in messages are kept in one copy each; past
// kMaxTextIds distinct ids a peer cannot grow the cache further and new ids
// get their default text.
constexpr size_t kMaxTextIds = 4096;

const char *translated(const char *id) {
  static std::mutex mutex;
  static auto *ids = new std::set<std::string>;
  const char *kept;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = ids->find(id);
    if (it == ids->end()) {
      if (ids->size() >= kMaxTextIds) return strchr(id, '|') + 1;
      it = ids->insert(id).first;
    }
    kept = it->c_str();
  }
  return translate_ids(kept);
}

// Text of a string-like value by its kind; scratch holds an errno text.
const char *value_text(const Value &v, char *scratch, size_t scratch_size) {
  const char *text = reinterpret_cast<const char *>(v.data);
  switch (v.kind) {
    case IPC_KIND_PLAIN:
      return is_string(v) ? text : nullptr;
    case IPC_KIND_TEXT_ID:
      // An id without its bar is not a localisable text.
      return is_string(v) && strchr(text, '|') ? translated(text) : nullptr;
    case IPC_KIND_ERRNO: {
      if (v.type != IPC_TYPE_INT || v.size != 4) return nullptr;
      i32 e;
      memcpy(&e, v.data, 4);
      return strerror_r(e, scratch, scratch_size);
    }
    case IPC_KIND_LAST_ERROR: {
      if (v.type != IPC_TYPE_ERROR || v.size != 8) return nullptr;
      u64 packed;
      memcpy(&packed, v.data, 8);
      return qor_error_text(packed);
    }
    default:
      return nullptr;
  }
}

struct Conversion {
  std::string flags, length;
  bool precision = false;
  char letter = 0;
};

size_t digits(const char *p, const char *end) {
  size_t n = 0;
  while (p + n < end && p[n] >= '0' && p[n] <= '9') ++n;
  return n;
}

// Splits "%[flags][width][.precision][length]letter"; false for anything
// else, including '*', 'n' and over-long numbers.
bool parse_conversion(const char *text, size_t length, Conversion *c) {
  const char *p = text + 1;
  const char *last = text + length - 1;  // the letter
  while (p < last && strchr("-+ #0", *p)) c->flags += *p++;
  const size_t width = digits(p, last);
  if (width > kMaxDigits) return false;
  p += width;
  if (p < last && *p == '.') {
    c->precision = true;
    const size_t precision = digits(++p, last);
    if (precision > kMaxDigits) return false;
    p += precision;
  }
  c->length.assign(p, last);
  c->letter = *last;
  return c->length.empty() || c->length == "h" || c->length == "hh" || c->length == "l" ||
         c->length == "ll" || c->length == "L";
}

bool has_flag(const Conversion &c, char flag) { return c.flags.find(flag) != std::string::npos; }

// Whether printf reads the conversion exactly as the class's argument,
// without behaviour the C library leaves undefined.
bool fits_class(const Conversion &c, int cls) {
  const bool integer_length = c.length.empty() || c.length == "h" || c.length == "hh";
  const bool alternate_ok = c.letter == 'x' || c.letter == 'e' || c.letter == 'E' || c.letter == 'f';
  if (has_flag(c, '#') && !alternate_ok) return false;
  switch (cls) {
    case IPC_TYPE_CHAR:
      return c.letter == 'c' && c.length.empty() && !c.precision && !has_flag(c, '0');
    case IPC_TYPE_INT:
      return (c.letter == 'd' || c.letter == 'i') && integer_length;
    case IPC_TYPE_UINT:
      return (c.letter == 'u' || c.letter == 'x') && integer_length;
    case IPC_TYPE_INT64:
      return (c.letter == 'd' || c.letter == 'i') && c.length == "ll";
    case IPC_TYPE_UINT64:
      return (c.letter == 'u' || c.letter == 'x') && c.length == "ll";
    case IPC_TYPE_FLOAT:
      return strchr("feE", c.letter) && (c.length.empty() || c.length == "l");
    case IPC_TYPE_DOUBLE:
      return strchr("feE", c.letter) && c.length == "L";
    case IPC_TYPE_STRING:
      return c.letter == 's' && c.length.empty() && !has_flag(c, '0');
    default:
      return false;
  }
}

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

bool plain_of_type(const Value &v, u32 type, u32 size) {
  return v.kind == IPC_KIND_PLAIN && v.type == type && v.size == size;
}

bool accepts(const Value &v, int cls) {
  switch (cls) {
    case IPC_TYPE_CHAR:
      return plain_of_type(v, IPC_TYPE_CHAR, 1);
    case IPC_TYPE_INT:
    case IPC_TYPE_UINT:
    case IPC_TYPE_FLOAT:
      return plain_of_type(v, static_cast<u32>(cls), 4);
    case IPC_TYPE_INT64:
    case IPC_TYPE_UINT64:
    case IPC_TYPE_DOUBLE:
      return plain_of_type(v, static_cast<u32>(cls), 8);
    case IPC_TYPE_STRING:
      return ((v.kind == IPC_KIND_PLAIN || v.kind == IPC_KIND_TEXT_ID) && v.type == IPC_TYPE_STRING) ||
             (v.kind == IPC_KIND_ERRNO && v.type == IPC_TYPE_INT) ||
             (v.kind == IPC_KIND_LAST_ERROR && v.type == IPC_TYPE_ERROR);
    default:
      return false;
  }
}

// The conversion has passed the grammar and its argument matches it.
template <typename T>
void append_format(buffer *out, const char *conversion, T argument) {
  if (!BufferAppendFormat(out, conversion, argument)) qor_out_of_memory();
}

// Appends one conversion of the value; false when they do not fit.
bool emit(buffer *out, const char *conversion, int cls, const Value &v) {
  if (!accepts(v, cls)) return false;
  switch (cls) {
    case IPC_TYPE_CHAR:
      append_format(out, conversion, static_cast<int>(static_cast<signed char>(v.data[0])));
      return true;
    case IPC_TYPE_INT: {
      i32 x;
      memcpy(&x, v.data, 4);
      append_format(out, conversion, x);
      return true;
    }
    case IPC_TYPE_UINT: {
      u32 x;
      memcpy(&x, v.data, 4);
      append_format(out, conversion, x);
      return true;
    }
    case IPC_TYPE_INT64: {
      long long x;
      memcpy(&x, v.data, 8);
      append_format(out, conversion, x);
      return true;
    }
    case IPC_TYPE_UINT64: {
      unsigned long long x;
      memcpy(&x, v.data, 8);
      append_format(out, conversion, x);
      return true;
    }
    case IPC_TYPE_FLOAT: {
      float x;
      memcpy(&x, v.data, 4);
      append_format(out, conversion, static_cast<double>(x));
      return true;
    }
    case IPC_TYPE_DOUBLE: {
      double x;
      memcpy(&x, v.data, 8);
      append_format(out, conversion, static_cast<long double>(x));
      return true;
    }
    default: {
      char scratch[256];
      const char *text = value_text(v, scratch, sizeof scratch);
      if (!text) return false;
      append_format(out, conversion, text);
      return true;
    }
  }
}

void append_or_abort(buffer *out, const char *text, size_t n) {
  if (n && !BufferAppend(out, text, n)) qor_out_of_memory();
}

}  // namespace

int ipc_format_conversion_type(const char *conversion, size_t length) {
  const std::string c(conversion, length);
  if (c == "%%") return IPC_CONVERSION_PERCENT;
  if (contains(c, "lli") || contains(c, "lld")) return IPC_TYPE_INT64;
  if (contains(c, "li") || contains(c, "ld")) return 0;
  if (c.find_first_of("di") != std::string::npos) return IPC_TYPE_INT;
  if (contains(c, "llu") || contains(c, "llx")) return IPC_TYPE_UINT64;
  if (contains(c, "lu") || contains(c, "lx")) return 0;
  if (c.find_first_of("ux") != std::string::npos) return IPC_TYPE_UINT;
  if (contains(c, "Lf") || contains(c, "LE") || contains(c, "Le")) return IPC_TYPE_DOUBLE;
  if (c.find_first_of("feE") != std::string::npos) return IPC_TYPE_FLOAT;
  if (c.find('c') != std::string::npos) return IPC_TYPE_CHAR;
  if (c.find('s') != std::string::npos) return IPC_TYPE_STRING;
  return 0;
}

buffer *ipc_values_format(const IpcMessageHeader *msg, u32 total_size, u32 offset) {
  const u64 total = total_size < msg->size ? total_size : msg->size;
  const u8 *bytes = reinterpret_cast<const u8 *>(msg);
  Value current;
  if (offset >= total || !read_value(bytes, total, offset, &current)) return nullptr;
  char scratch[256];
  const char *format = value_text(current, scratch, sizeof scratch);
  if (!format) return nullptr;
  // The format may be a translation or an error text: keep a copy that no
  // later lookup can move.
  const std::string text(format);

  buffer *out = BufferNew(text.size() + 1);
  if (!out) qor_out_of_memory();
  const char *p = text.c_str();
  for (;;) {
    const char *percent = strchr(p, '%');
    if (!percent) {
      append_or_abort(out, p, strlen(p));
      break;
    }
    append_or_abort(out, p, static_cast<size_t>(percent - p));
    const size_t span = strcspn(percent + 1, kConversionLetters);
    if (percent[1 + span] == '\0' || span + 2 > IPC_CONVERSION_MAX) break;
    const size_t length = span + 2;
    const int cls = ipc_format_conversion_type(percent, length);
    p = percent + length;
    if (cls == IPC_CONVERSION_PERCENT) {
      append_or_abort(out, "%", 1);
      continue;
    }
    Conversion c;
    if (cls == 0 || !parse_conversion(percent, length, &c) || !fits_class(c, cls)) break;
    const u64 next_at = current.at + kValueHeader + current.size;
    Value next;
    if (current.size == 0 || next_at >= total || !read_value(bytes, total, next_at, &next)) break;
    if (next.kind == 0 && next.type == 0 && next.size == 0) break;
    const std::string conversion(percent, length);
    if (!emit(out, conversion.c_str(), cls, next)) break;
    current = next;
  }
  if (!BufferCStr(out)) qor_out_of_memory();
  return out;
}
