// Feeds arbitrary text, pair lists, names and formats to the substitution,
// field, attribute and plural routines: they must stay inside their buffers,
// end, and keep the measure-and-retry promise of StrExpandVars.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/format_check.h"
#include "platform/strfields.h"
#include "platform/strformat.h"
#include "platform/strsubst.h"

namespace {

// Huge widths make printf itself slow without telling anything new.
bool has_long_number(const std::string &s) {
  size_t run = 0;
  for (char c : s) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run > 4) return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  // Input: text NUL arg NUL arg2 (missing parts are empty).
  std::string in(reinterpret_cast<const char *>(data), size);
  std::string parts[3];
  for (size_t i = 0, start = 0; i < 3 && start <= in.size(); ++i) {
    size_t end = in.find('\0', start);
    parts[i] = in.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? in.size() + 1 : end + 1;
  }
  const std::string &text = parts[0], &arg = parts[1], &arg2 = parts[2];
  size_t cap = text.size() + 1 + (size ? data[0] % 32 : 0);

  std::string buf = text;
  buf.resize(cap);
  StrReplaceAll(&buf[0], cap, arg.c_str(), arg2.c_str());
  check(strlen(buf.c_str()) < cap);

  buf = text;
  buf.resize(cap);
  StrReplaceVars(&buf[0], cap, arg.c_str());
  check(strlen(buf.c_str()) < cap);

  size_t need = 0;
  if (!StrExpandVars(nullptr, text.c_str(), arg.c_str(), &need)) {
    std::string out(need, 'X');
    check(StrExpandVars(&out[0], text.c_str(), arg.c_str(), &need) == 1);
    check(strlen(out.c_str()) + 1 == need);
  }

  buf = text;
  StrUpperPlaceholders(&buf[0]);

  buf = text;
  char *f[4];
  StrSplitFields(&buf[0], arg.empty() ? nullptr : arg.c_str(), 4, &f[0], &f[1], &f[2], &f[3]);

  char small[8];
  StrAttrValue(text.c_str(), arg.c_str(), small, sizeof small);
  int v;
  StrAttrInt(text.c_str(), arg.c_str(), &v);

  format_same_conversions(text.c_str(), arg.c_str());
  if (!has_long_number(text)) {
    char out[64];
    StrPluralFormat(text.c_str(), size ? data[size - 1] % 8 : 0, out, sizeof out);
  }
  return 0;
}
