// Text forms of variables: "name", "name = 5", "name = yes", "name = \"text\"".
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/strformat.h"
#include "platform/variable.h"

namespace {

const char *text_or_empty(const variable *var) {
  // A string reference counts as having a value even when its pointer is null; the empty text
  // keeps that null from reaching %s.
  const char *text = VariableGetString(var);
  return text ? text : "";
}

}  // namespace

int VariableFormat(char *buf, size_t size, const variable *var) {
  // buf may be null here, and size - 1 below would wrap around.
  if (size == 0) return 1;
  int n;
  if (!VariableHasValue(var)) {
    n = StrPrintf(buf, size, "%s", var->name);
  } else {
    switch (var->type) {
      case VARIABLE_INT:
        n = StrPrintf(buf, size, "%s = %d", var->name, *static_cast<int *>(var->value));
        break;
      case VARIABLE_BOOL:
        n = StrPrintf(buf, size, "%s = %s", var->name, VariableIsTrue(var) ? "yes" : "no");
        break;
      case VARIABLE_LONG:
        n = StrPrintf(buf, size, "%s = %ld", var->name, *static_cast<long *>(var->value));
        break;
      default:
        n = StrPrintf(buf, size, "%s = \"%s\"", var->name, text_or_empty(var));
        break;
    }
  }
  // Full and cut look alike: 9 characters in size 10 give 1 though nothing is lost. A negative n
  // turns into a huge size_t and also gives 1.
  return static_cast<size_t>(n) >= size - 1 ? 1 : 0;
}

// Each round formats from scratch into a buffer twice as large, until VariableFormat leaves a byte
// to spare after the terminator. The caller frees the result.
char *VariableToString(const variable *var) {
  size_t size = 1024;
  for (;;) {
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) return nullptr;
    if (!VariableFormat(buf, size, var)) return buf;
    free(buf);
    if (size > SIZE_MAX / 2) return nullptr;
    size *= 2;
  }
}

void VariablePrint(const variable *var, FILE *out) {
  if (!VariableHasValue(var)) {
    fprintf(out, "%s", var->name);
    return;
  }
  switch (var->type) {
    case VARIABLE_INT:
      fprintf(out, "%s = %d", var->name, *static_cast<int *>(var->value));
      break;
    case VARIABLE_BOOL:
      fprintf(out, "%s = %s", var->name, VariableIsTrue(var) ? "yes" : "no");
      break;
    case VARIABLE_LONG:
      fprintf(out, "%s = %ld", var->name, *static_cast<long *>(var->value));
      break;
    default: {
      const char *text = text_or_empty(var);
      // The precision stops the text before its first line feed, and the closing quote still
      // follows.
      fprintf(out, "%s = \"%.*s\"", var->name, static_cast<int>(strcspn(text, "\n")), text);
      break;
    }
  }
}
