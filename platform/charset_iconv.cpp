// Code-set conversions through iconv: the general StrConvert, its fixed-pair
// wrappers (ASCII text between the locale and UTF-16 without it) and UTF-8
// to wide text. Each thread keeps the descriptors it
// opened, one per code-set pair, so all of them are safe on any thread;
// opening a descriptor takes the C library's process-wide lock of
// conversions, which threads converting a few names per file queued on.
#include "platform/charset.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <map>
#include <string>
#include <type_traits>

#include "platform/str.h"

namespace {

const iconv_t kNoConversion = reinterpret_cast<iconv_t>(-1);

bool is_empty(const char *name) { return !name || !*name; }

// A code set that cannot be opened is a fault of the platform's set-up,
// not of the input, so it ends the process.
iconv_t open_or_abort(const char *from, const char *to) {
  iconv_t cd = iconv_open(is_empty(to) ? "//TRANSLIT" : to, is_empty(from) ? "" : from);
  if (cd != kNoConversion) return cd;

  // Some iconv builds do not take the empty name for the locale's code set.
  const char *codeset = nl_langinfo(CODESET);
  char translit[64];
  snprintf(translit, sizeof translit, "%s//TRANSLIT", codeset);
  cd = iconv_open(is_empty(to) ? translit : to, is_empty(from) ? codeset : from);
  if (cd == kNoConversion) abort();
  return cd;
}

void close_or_abort(iconv_t cd) {
  if (iconv_close(cd) != 0) abort();
}

// One descriptor per code-set pair stays open for the life of the process,
// so that the conversion modules it loaded are never unloaded when a thread
// ends and closes its own.
void pin_conversion(const std::string &key, const char *from, const char *to) {
  static std::mutex lock;
  static auto *pinned = new std::map<std::string, iconv_t>;
  std::lock_guard<std::mutex> hold(lock);
  if (pinned->find(key) == pinned->end()) (*pinned)[key] = open_or_abort(from, to);
}

// The calling thread's open descriptors. An empty code-set name stands for
// the locale's, so the locale's code set at opening is part of the key.
class DescriptorCache {
 public:
  ~DescriptorCache() {
    for (size_t i = 0; i < used_; ++i) close_or_abort(entries_[i].cd);
  }

  // A descriptor from one code set to another in its initial state.
  iconv_t Get(const char *from, const char *to) {
    const char *codeset = is_empty(from) || is_empty(to) ? nl_langinfo(CODESET) : "";
    const std::string from_name = from ? from : "", to_name = to ? to : "";
    for (size_t i = 0; i < used_; ++i) {
      Entry &e = entries_[i];
      if (e.from == from_name && e.to == to_name && e.codeset == codeset) {
        iconv(e.cd, nullptr, nullptr, nullptr, nullptr);
        return e.cd;
      }
    }
    // Full: the oldest entry makes room.
    Entry &e = entries_[used_ < kEntries ? used_++ : next_victim_++ % kEntries];
    if (e.cd != kNoConversion) close_or_abort(e.cd);
    pin_conversion(from_name + '\n' + to_name + '\n' + codeset, from, to);
    e = Entry{from_name, to_name, codeset, open_or_abort(from, to)};
    return e.cd;
  }

 private:
  static constexpr size_t kEntries = 8;
  struct Entry {
    std::string from, to, codeset;
    iconv_t cd = kNoConversion;
  };
  Entry entries_[kEntries];
  size_t used_ = 0;
  size_t next_victim_ = 0;
};

iconv_t thread_descriptor(const char *from, const char *to) {
  thread_local DescriptorCache cache;
  return cache.Get(from, to);
}

// Converts a whole terminated string into count-1 units and terminates it
// -> the units written before the terminator.
template <typename Out>
size_t convert_terminated(const char *from, const char *to, const void *src, size_t src_bytes,
                          Out *dst, size_t count, size_t skip) {
  if (count == 0) return 0;
  Out *end = static_cast<Out *>(
      StrConvert(from, to, src, src_bytes, dst, (count - 1) * sizeof(Out), skip));
  *end = 0;
  return static_cast<size_t>(end - dst);
}

// Whether the locale's code set writes ASCII as ASCII, one byte a
// character; the code sets of this platform's locales all do, but only
// these are taken on trust.
bool locale_keeps_ascii() {
  const char *codeset = nl_langinfo(CODESET);
  return strcmp(codeset, "UTF-8") == 0 || strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
         strncmp(codeset, "ISO-8859-", 9) == 0;
}

// Text of ASCII alone, most names, converts unit by unit without iconv, in
// one pass: count-1 units at most, terminated, their number in *written.
// false for any other text or locale, with what dst holds left for the
// caller's full conversion to overwrite. Paths take this on every scanned
// object, so it goes eight units at a time: checked as 64-bit words against
// the bits above ASCII in each unit, then widened or narrowed through local
// copies (a byte source could alias the output, which would hold the
// compiler to one unit at a time).
template <typename In, typename Out>
bool copy_ascii(const In *s, size_t length, Out *dst, size_t count, size_t *written) {
  using Unit = std::make_unsigned_t<In>;
  static_assert(sizeof(Unit) <= 2, "one- and two-byte units");
  constexpr size_t kBlock = 8;
  constexpr u64 kAboveAscii = sizeof(Unit) == 1 ? 0x8080808080808080u : 0xff80ff80ff80ff80u;
  if (!locale_keeps_ascii()) return false;
  const size_t n = std::min(length, count - 1);
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    u64 words[kBlock * sizeof(Unit) / sizeof(u64)];
    memcpy(words, s + i, sizeof words);
    u64 seen = 0;
    for (u64 word : words) seen |= word;
    if (seen & kAboveAscii) return false;
    Unit in[kBlock];
    memcpy(in, words, sizeof in);
    Out out[kBlock];
    for (size_t k = 0; k < kBlock; k++) out[k] = static_cast<Out>(in[k]);
    memcpy(dst + i, out, sizeof out);
  }
  for (; i < n; i++) {
    const Unit unit = static_cast<Unit>(s[i]);
    if (unit >= 0x80) return false;
    dst[i] = static_cast<Out>(unit);
  }
  for (; i < length; i++) {
    if (static_cast<Unit>(s[i]) >= 0x80) return false;
  }
  dst[n] = 0;
  *written = n;
  return true;
}

}  // namespace

void *StrConvert(const char *from, const char *to, const void *src, size_t len, void *dst,
                 size_t dst_size, size_t skip) {
  // A zero skip would retry the same invalid unit for ever.
  if (skip == 0) skip = 1;
  iconv_t cd = thread_descriptor(from, to);
  char *in = static_cast<char *>(const_cast<void *>(src));
  size_t in_left = len;
  char *out = static_cast<char *>(dst);
  size_t out_left = dst_size;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG || errno == EINVAL) break;
    if (errno != EILSEQ) abort();
    if (in_left <= skip) break;
    in += skip;
    in_left -= skip;
  }
  return out;
}

size_t StrToUtf16(const char *s, u16 *dst, size_t count) {
  if (count == 0) return 0;
  const size_t length = strlen(s);
  size_t written;
  if (copy_ascii(s, length, dst, count, &written)) return written;
  return convert_terminated("", "UTF-16LE", s, length, dst, count, 1);
}

void Utf16ToStr(const u16 *s, char *dst, size_t size) {
  if (size == 0) return;
  const size_t length = Utf16Len(s);
  size_t written;
  if (copy_ascii(s, length, dst, size, &written)) return;
  convert_terminated("UTF-16LE", "", s, length * 2, dst, size, 2);
}

void WcsToUtf16(const wchar_t *s, u16 *dst, size_t count) {
  convert_terminated("WCHAR_T", "UTF-16LE", s, wcslen(s) * sizeof(wchar_t), dst, count,
                     sizeof(wchar_t));
}

void Utf16ToWcs(const u16 *s, wchar_t *dst, size_t count) {
  convert_terminated("UTF-16LE", "WCHAR_T", s, Utf16Len(s) * 2, dst, count, 2);
}

size_t Utf8ToWcs(const char *s, wchar_t *dst, size_t count) {
  if (!s) return 0;
  if (!dst || count == 0) return Utf8CharCount(s);

  iconv_t cd = iconv_open("UCS-4-INTERNAL", "UTF8");
  if (cd == kNoConversion) cd = open_or_abort("UTF8", "WCHAR_T");
  char *in = const_cast<char *>(s);
  size_t in_left = strlen(s);
  char *out = reinterpret_cast<char *>(dst);
  size_t out_left = (count - 1) * sizeof(wchar_t);
  bool complete = iconv(cd, &in, &in_left, &out, &out_left) != static_cast<size_t>(-1);
  wchar_t *end = reinterpret_cast<wchar_t *>(out);
  *end = 0;
  close_or_abort(cd);
  return complete ? static_cast<size_t>(end - dst) + 1 : 0;
}
