// Lists of variables: filling settings tables, replacing and merging.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/str.h"
#include "platform/variable.h"

namespace {

// Fills one table record from var -> false when the record cannot take it.
bool apply_one(const variable *var, variable *rec) {
  // A type 0 record accepts a variable of its name with any type and stores nothing, so the list
  // may carry that name without being refused.
  if (rec->type == 0) return true;
  if (!rec->value) return false;
  // Numbers feed numbers; booleans and texts only their own kind.
  bool fits = rec->type == VARIABLE_INT || rec->type == VARIABLE_LONG
                  ? VariableTypeMatches(rec->type, var)
                  : var->type == (rec->type == VARIABLE_BOOL ? VARIABLE_BOOL : VARIABLE_STRING);
  // A text variable does pass the fits test for a VARIABLE_STRING record, so that record type
  // needs its own refusal here.
  if (rec->type == VARIABLE_STRING || !fits) return false;
  switch (rec->type) {
    case VARIABLE_INT: {
      long v = VariableGetLong(var);
      // The range is checked before the narrowing cast, so 5000000000 is refused and the int keeps
      // its old value.
      if (v < INT_MIN || v > INT_MAX) return false;
      *static_cast<int *>(rec->value) = static_cast<int>(v);
      return true;
    }
    case VARIABLE_LONG:
      *static_cast<long *>(rec->value) = VariableGetLong(var);
      return true;
    case VARIABLE_BOOL:
      *static_cast<int *>(rec->value) = var->value ? *static_cast<int *>(var->value) : 0;
      return true;
    case VARIABLE_FIXED_STRING: {
      const char *text = var->value ? static_cast<const char *>(var->value) : "";
      // The size includes the terminator: 8 bytes take 7 characters, and a longer text is refused,
      // not cut.
      if (strlen(text) >= rec->size) return false;
      StrCopy(static_cast<char *>(rec->value), rec->size, text);
      return true;
    }
    case VARIABLE_STRING_REF: {
      char *copy = nullptr;
      // The copy is made before the old text is freed, so a failed duplication leaves the record
      // intact. A variable without a value stores a null pointer.
      if (var->value && !(copy = StrDup(static_cast<const char *>(var->value)))) return false;
      char **target = static_cast<char **>(rec->value);
      free(*target);
      *target = copy;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Variables are applied in list order, so the last of several with one name wins. Fills made
// before a refusal stay, and names without a record are passed over.
variable *VariablesApply(struct_list *list, variable *table) {
  for (list_item *item = ListFirst(list); item; item = ListNext(item)) {
    const variable *var = static_cast<const variable *>(ListItemData(item));
    for (variable *rec = table; rec->name; ++rec) {
      if (strcmp(rec->name, var->name) == 0 && !apply_one(var, rec)) return rec;
    }
  }
  return nullptr;
}

int ListPutVariable(struct_list *list, variable *var) {
  list_item *item = ListFindItem(list, var->name, find_variable_by_name);
  if (item)
    ListSetData(list, item, var);
  else
    ListAppend(list, var);
  return 0;
}

int ListMoveVariables(struct_list *target, struct_list *source) {
  while (variable *var = static_cast<variable *>(ListPopFront(source))) ListPutVariable(target, var);
  return 0;
}

// A refused variable has already left source and is in neither list, so the caller must free it.
variable *ListMergeVariables(struct_list *target, struct_list *source) {
  while (variable *var = static_cast<variable *>(ListPopFront(source))) {
    list_item *old = ListFindItem(target, var->name, find_variable_by_name);
    if (old) {
      if (!VariableTypeMatches(static_cast<variable *>(ListItemData(old))->type, var)) return var;
      ListRemoveItem(target, old, 1);
    }
    ListAppend(target, var);
  }
  return nullptr;
}
