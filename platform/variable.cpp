// Typed variables: construction, release, accessors and comparison.
#include "platform/variable.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/lasterr.h"
#include "platform/str.h"

namespace {

// Types whose value is a heap block that VariableFree releases. Codes 4 and 5 give false just like
// invalid codes, so VariableHasValue tests for those two first.
bool owns_value(int type) {
  return type == VARIABLE_INT || type == VARIABLE_BOOL || type == VARIABLE_STRING ||
         type == VARIABLE_LONG;
}

bool is_numeric(int type) { return type == VARIABLE_INT || type == VARIABLE_LONG; }

void *alloc_or_report(size_t size) {
  void *p = malloc(size);
  if (!p) qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
  return p;
}

// Takes over value on every path: it ends up in the new variable or is freed before returning. A
// null value without no_value gives null, so the result of a failed VariableAllocInt can be passed
// straight in, its error already set.
variable *make(const char *name, int type, void *value, int no_value) {
  if (no_value) {
    free(value);
    value = nullptr;
  } else if (!value) {
    return nullptr;
  }
  variable *var = name ? static_cast<variable *>(calloc(1, sizeof(variable))) : nullptr;
  char *copy = var ? StrDup(name) : nullptr;
  // One exit for a null name, a failed calloc and a failed StrDup. Only the failed calloc is
  // reported here. var is null or still has no name copy, so free(var) is enough.
  if (!copy) {
    if (name && !var) qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOMEM);
    free(var);
    free(value);
    return nullptr;
  }
  // name is for reading and name_copy for freeing; a record whose name is a literal leaves
  // name_copy null.
  var->name = var->name_copy = copy;
  var->type = type;
  var->value = value;
  return var;
}

// The text of a string variable of any of the three kinds; none when absent.
const char *text_of(const variable *var) {
  switch (var->type) {
    case VARIABLE_STRING:
      return static_cast<const char *>(var->value);
    case VARIABLE_FIXED_STRING:
      return static_cast<const char *>(var->value);
    case VARIABLE_STRING_REF:
      // value points to the caller's pointer, so the text is looked up at each call and follows
      // later changes; that pointer may be null.
      return var->value ? *static_cast<char *const *>(var->value) : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

variable *VariableNewInt(const char *name, int *value, int no_value) {
  return make(name, VARIABLE_INT, value, no_value);
}

variable *VariableNewBool(const char *name, int *value, int no_value) {
  return make(name, VARIABLE_BOOL, value, no_value);
}

variable *VariableNewString(const char *name, char *value, int no_value) {
  return make(name, VARIABLE_STRING, value, no_value);
}

variable *VariableNewLong(const char *name, long *value, int no_value) {
  return make(name, VARIABLE_LONG, value, no_value);
}

int *VariableAllocInt(int number) {
  int *p = static_cast<int *>(alloc_or_report(sizeof number));
  if (p) *p = number;
  return p;
}

long *VariableAllocLong(long number) {
  long *p = static_cast<long *>(alloc_or_report(sizeof number));
  if (p) *p = number;
  return p;
}

void VariableFree(variable *var) {
  if (!var) return;
  // Checked before the first free, so a record over caller memory stops the program with nothing
  // released.
  if (!owns_value(var->type)) abort();
  free(var->value);
  free(var->name_copy);
  free(var);
}

variable *VariableDup(const variable *var) {
  // This call also aborts on an invalid code, which leaves only the text types for the default
  // case.
  int no_value = !VariableHasValue(var);
  switch (var->type) {
    case VARIABLE_INT:
      return VariableNewInt(var->name, no_value ? nullptr : VariableAllocInt(*static_cast<int *>(var->value)),
                            no_value);
    case VARIABLE_BOOL:
      return VariableNewBool(var->name, no_value ? nullptr : VariableAllocInt(*static_cast<int *>(var->value)),
                             no_value);
    case VARIABLE_LONG:
      return VariableNewLong(var->name,
                             no_value ? nullptr : VariableAllocLong(*static_cast<long *>(var->value)),
                             no_value);
    default: {
      const char *text = text_of(var);
      if (!text) return VariableNewString(var->name, nullptr, 1);
      // A fixed buffer may be full without a terminator, so its length is bounded by size: "fixed"
      // in 8 bytes gives len 5 and a 6-byte copy.
      size_t len = var->type == VARIABLE_FIXED_STRING ? strnlen(text, var->size) : strlen(text);
      char *copy = static_cast<char *>(alloc_or_report(len + 1));
      if (copy) {
        memcpy(copy, text, len);
        copy[len] = '\0';
      }
      return VariableNewString(var->name, copy, 0);
    }
  }
}

int VariableRename(variable *var, const char *name) {
  if (!name) return -1;
  // Copied before the old name is freed, so name may be the variable's own current name and a
  // failure changes nothing.
  char *copy = StrDup(name);
  if (!copy) return -1;
  free(var->name_copy);
  var->name = var->name_copy = copy;
  return 0;
}

int find_variable_by_name(const void *var, const void *name) {
  return strcmp(static_cast<const variable *>(var)->name, static_cast<const char *>(name));
}

int VariableCmp(const void *a, const void *b) {
  return strcmp(static_cast<const variable *>(a)->name, static_cast<const variable *>(b)->name);
}

int VariableTypeMatches(int code, const variable *var) {
  switch (code) {
    case VARIABLE_INT:
    case VARIABLE_LONG:
      return is_numeric(var->type);
    case VARIABLE_BOOL:
    case VARIABLE_STRING:
    case VARIABLE_STRING_REF:
      return var->type == code;
    // A fixed buffer takes a text of any of the three kinds, while the string and string reference
    // codes above accept only their own type.
    case VARIABLE_FIXED_STRING:
      return var->type == VARIABLE_STRING || var->type == VARIABLE_FIXED_STRING ||
             var->type == VARIABLE_STRING_REF;
    default:
      return 0;
  }
}

int VariableHasValue(const variable *var) {
  // These count as having a value even when a reference's pointer is null, so text_of can still
  // give null afterwards.
  if (var->type == VARIABLE_FIXED_STRING || var->type == VARIABLE_STRING_REF) return 1;
  if (!owns_value(var->type)) abort();
  return var->value != nullptr;
}

int VariableIsTrue(const variable *var) {
  return var->type == VARIABLE_BOOL && var->value && *static_cast<int *>(var->value) != 0;
}

int VariableGetInt(const variable *var) {
  if (!var->value) return 0;
  if (var->type == VARIABLE_INT) return *static_cast<int *>(var->value);
  if (var->type != VARIABLE_LONG) return 0;
  long v = *static_cast<long *>(var->value);
  // With a 64-bit long, 5000000000 gives INT_MAX instead of its low 32 bits.
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

long VariableGetLong(const variable *var) {
  if (!var->value) return 0;
  if (var->type == VARIABLE_LONG) return *static_cast<long *>(var->value);
  if (var->type == VARIABLE_INT) return *static_cast<int *>(var->value);
  return 0;
}

const char *VariableGetString(const variable *var) { return text_of(var); }

// The type of a picks the comparison, so the arguments are not interchangeable: type 4 or 5 is
// accepted as b against a string, but as a it reaches the abort below when b is a non-number with
// a value. A variable without a value equals nothing, not even itself.
int VariableEqual(const variable *a, const variable *b) {
  if (is_numeric(a->type) != is_numeric(b->type)) return 0;
  if (!VariableHasValue(a) || !VariableHasValue(b)) return 0;
  switch (a->type) {
    case VARIABLE_BOOL:
      return b->type == VARIABLE_BOOL &&
             *static_cast<int *>(a->value) == *static_cast<int *>(b->value);
    case VARIABLE_STRING: {
      // Only texts compare with texts; a boolean is never read as one.
      const char *other = text_of(b);
      return other && strcmp(static_cast<const char *>(a->value), other) == 0;
    }
    case VARIABLE_INT:
    case VARIABLE_LONG:
      return VariableGetLong(a) == VariableGetLong(b);
    default:
      abort();
  }
}
