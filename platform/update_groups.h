// Update groups: the groups of scanner-engine modules that an installation
// fetches, chosen by its install-type record.
#pragma once

#include <cstddef>

#include "platform/install_type.h"
#include "platform/types.h"

struct upd_group {
  u32 flag;
  const char *name;
  u32 mask;  // product mask, tested against the record's base mask
  int (*predicate)(int enabled, const install_type *record);  // NULL: none
};

using upd_group_visit = void (*)(const upd_group *group, void *context);

// Calls visit for every group the record takes (NULL record: only groups
// without predicate can be taken). Always 1. scanner is not used.
int upd_groups_collect(void *scanner, const install_type *record, upd_group_visit visit,
                       void *context);

// OR of the flags of the groups zorvs_itype takes; installed as the module
// callback zorvs_get_upd_groups_to_initialize.
u32 eapi_get_upd_groups_to_initialize(void *scanner);
// OR of the flags over both built-in records.
u32 upd_groups_all_records(void *scanner);
// Appends to buf the names of the groups zorvs_itype takes, comma-separated,
// skipping names already in buf; a full buffer cuts the text. Always 1.
int get_upd_groups(void *scanner, char *buf, unsigned size);
// The same over both built-in records.
int upd_group_names_all_records(void *scanner, char *buf, size_t size);
