// Typed named values: settings read as loose name/value text (key=value
// files, the data store, command-line switches) and the settings tables that
// VariablesApply fills from them.
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/list.h"

// Type codes. 1, 2, 3 and 6 own a heap value; 4 and 5 describe targets in
// the caller's memory, always count as having a value and are never freed
// by VariableFree. Other codes are invalid and abort where they are met.
enum : int {
  VARIABLE_INT = 1,           // value: int *
  VARIABLE_BOOL = 2,          // value: int * (0 false)
  VARIABLE_STRING = 3,        // value: char *
  VARIABLE_FIXED_STRING = 4,  // value: the caller's char buffer of size bytes
  VARIABLE_STRING_REF = 5,    // value: the caller's char * variable
  VARIABLE_LONG = 6,          // value: long *
};

struct variable {
  const char *name;  // the owned copy, or a table's literal
  char *name_copy;   // owned; none in settings tables
  int type;
  void *value;       // none: no value
  size_t size;       // capacity of a fixed string buffer
};

// With no_value clear the variable takes over value, and a missing value
// gives none. With no_value set the variable has no value and a value passed
// anyway is freed. Out of memory frees the value and gives none.
variable *VariableNewInt(const char *name, int *value, int no_value);
variable *VariableNewBool(const char *name, int *value, int no_value);
variable *VariableNewString(const char *name, char *value, int no_value);
variable *VariableNewLong(const char *name, long *value, int no_value);
// Heap copies of a number for the constructors; none without memory.
int *VariableAllocInt(int number);
long *VariableAllocLong(long number);

// Frees value, name and record of types 1, 2, 3, 6; none is ignored.
void VariableFree(variable *var);
// Copy with its own name and value; texts (3, 4, 5) become type 3.
variable *VariableDup(const variable *var);
// 0; -1 for a missing name or no memory (the old name is kept).
int VariableRename(variable *var, const char *name);

// Name comparison of a variable (data) with a name (key), for list lookups.
int find_variable_by_name(const void *var, const void *name);
// Name comparison of two variables, for name-ordered trees.
int VariableCmp(const void *a, const void *b);

// 1 when var can feed a target of type code.
int VariableTypeMatches(int code, const variable *var);
int VariableHasValue(const variable *var);
int VariableIsTrue(const variable *var);
// Type 1, or type 6 clamped to the int range; else 0.
int VariableGetInt(const variable *var);
long VariableGetLong(const variable *var);
// Texts of types 3, 4, 5; else none.
const char *VariableGetString(const variable *var);
int VariableEqual(const variable *a, const variable *b);

// Fills the settings table (records ended by one without name) from the
// variables of the list whose names match. Returns none when everything was
// applied, else the first record that could not be filled; nothing after it
// is applied. A value is never read as another type, and a value that does
// not fit its target (a long beyond the int range, a text longer than a
// fixed buffer) is refused, not cut.
variable *VariablesApply(struct_list *list, variable *table);
// Replaces the first variable of that name (the old one is released by the
// list) or appends. 0.
int ListPutVariable(struct_list *list, variable *var);
// Moves every variable of source into target with ListPutVariable. 0.
int ListMoveVariables(struct_list *target, struct_list *source);
// Moves source's variables to the end of target, replacing those of the
// same name. Stops at the first one that cannot feed the type already in
// target and returns it (the caller owns it; target is unchanged by it).
variable *ListMergeVariables(struct_list *target, struct_list *source);

// "name", "name = 5", "name = yes", "name = \"text\"". 1 when the output
// reached size-1 characters (it may be cut), else 0.
int VariableFormat(char *buf, size_t size, const variable *var);
// The VariableFormat text in an allocated string; none without memory.
char *VariableToString(const variable *var);
// The same forms on a stream, texts cut before their first line feed.
void VariablePrint(const variable *var, FILE *out);
