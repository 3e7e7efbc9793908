// Parameter strings from outside (event records, IPC error payloads):
// splitting and expanding arbitrary text must stay in bounds, and any
// values joined must split back to the same entries.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/param_string.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  // Text to split, then after a NUL the template to expand with it.
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t cut = input.find('\0');
  std::string text = input.substr(0, cut);
  std::string tmpl = cut == std::string::npos ? std::string("${a}") : input.substr(cut + 1);
  tmpl = tmpl.substr(0, tmpl.find('\0'));

  ParamStringList list;
  CArray<const char *, const char *const &> pieces;
  if (list.Split(text.c_str(), &pieces) != 1) abort();
  size_t total = 0;
  for (long i = 0; i < pieces.GetSize(); ++i) total += strlen(pieces[i]) + 1;
  if (total > text.size() + 1) abort();

  InlineString<256> out;
  if (list.Expand(&out, tmpl.c_str(), text.c_str()) != 1) abort();
  if (out.Length() == 0 || out.Data()[out.Length() - 1] != '\0') abort();

  // Lines of the input as values: join and split back.
  ParamStringList values;
  std::vector<std::string> expected;
  size_t start = 0;
  for (int i = 0; start <= text.size(); ++i) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string name = "V" + std::to_string(i);
    std::string value = text.substr(start, end - start);
    if (values.AddText(name.c_str(), value.c_str()) != 1) abort();
    expected.push_back("${" + name + "}=" + value);
    start = end + 1;
  }
  std::string joined = values.Join();
  if (values.Split(joined.c_str(), &pieces) != 1) abort();
  if (pieces.GetSize() != static_cast<long>(expected.size())) abort();
  for (long i = 0; i < pieces.GetSize(); ++i)
    if (expected[i] != pieces[i]) abort();
  return 0;
}
