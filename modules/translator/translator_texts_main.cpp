// Writes the translation module's text table from the platform's error
// table: for each own error number with a text of its own, its event
// message id and that text (C++ source for the companion, which links no
// platform code).
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/lasterr.h"

namespace {

void put_literal(FILE *out, const char *text) {
  fputc('"', out);
  for (const char *p = text; *p; p++) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\')
      fprintf(out, "\\%c", c);
    else if (c < 0x20 || c >= 0x7F)
      fprintf(out, "\\%03o", c);
    else
      fputc(c, out);
  }
  fputc('"', out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  FILE *out = fopen(argv[1], "w");
  if (!out) return 1;
  const char *unknown = qor_errcode_text(-1);
  fprintf(out, "// Generated from the platform's error table.\n"
               "#include \"modules/translator/translator_texts.h\"\n\n"
               "const TranslatorText kTranslatorTexts[] = {\n");
  std::set<u32> ids;
  size_t count = 0;
  for (int code = 0; code <= 2003; code++) {
    const char *text = qor_errcode_text(code);
    const u32 id = qor_errcode_to_event_id(static_cast<unsigned>(code));
    if (strcmp(text, unknown) == 0 || !ids.insert(id).second) continue;
    fprintf(out, "    {0x%08X, ", id);
    put_literal(out, text);
    fprintf(out, "},\n");
    count++;
  }
  fprintf(out, "};\nconst size_t kTranslatorTextCount = %zu;\n", count);
  return fclose(out) == 0 ? 0 : 1;
}
