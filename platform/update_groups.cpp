// The table of update groups and the walks over it.
#include "platform/update_groups.h"

#include <cstring>

#include "platform/components.h"
#include "platform/str.h"

namespace {

// Table order is visiting order, so it fixes the order of names in a list. A flag of 0 adds
// nothing to the OR, so loader and ostra show up only by name. Masks with 0x10000000 meet every
// base mask.
const upd_group kGroups[] = {
    {0, "loader", 0x1000030f, nullptr},
    {0x1, "core", 0x30f, itype_rec_has_antivirus},
    {0, "ostra", 0xa, itype_rec_has_antispam},
    {0x400, "translator", 0x1000030f, nullptr},
    {0x100, "protoscan", 0xe, itype_rec_has_protoscan},
    {0x200, "parental", 0xc, itype_rec_has_parental_any},
    {0x800, "db", 0xb, itype_rec_has_db},
    {0x1000, "unix_fw", 0x8, itype_rec_has_unix_fw},
    {0x4000, "confeng2_zeri", 0x1000030f, nullptr},
};

u32 base_mask(const install_type *record) {
  if (!record) return 0x10000000;
  switch (record->update_kind) {
    case 904:
      return 0x10000200;
    case 905:
      return 0x10000100;
    default:
      return 0x10000008;
  }
}

void add_flag(const upd_group *group, void *context) {
  *static_cast<u32 *>(context) |= group->flag;
}

struct name_sink {
  char *buf;
  size_t size;
};

void add_name(const upd_group *group, void *context) {
  const name_sink *sink = static_cast<const name_sink *>(context);
  // The search also covers text the caller had in buf, so buf must hold a terminated string before
  // the first call.
  if (strstr(sink->buf, group->name)) return;
  if (sink->buf[0]) StrCat(sink->buf, sink->size, ",");
  StrCat(sink->buf, sink->size, group->name);
}

template <class Each>
void over_built_in_records(Each each) {
  // The record is the loop condition: the first null from itype_record_at ends the walk.
  for (int i = 0; const install_type *record = itype_record_at(i); ++i) each(record);
}

}  // namespace

int upd_groups_collect(void *, const install_type *record, upd_group_visit visit, void *context) {
  const u32 mask = base_mask(record);
  for (const upd_group &group : kGroups) {
    // Where a group has a predicate, hit is only passed to it and the predicate decides. For kind
    // 904 the mask 0x10000200 meets core's 0x30f in 0x200, so hit is 1; ostra's 0xa gives 0.
    const int hit = (group.mask & mask) != 0;
    const bool taken = group.predicate ? record && group.predicate(hit, record) : hit;
    if (taken) visit(&group, context);
  }
  return 1;
}

u32 eapi_get_upd_groups_to_initialize(void *scanner) {
  u32 flags = 0;
  upd_groups_collect(scanner, zorvs_itype, add_flag, &flags);
  return flags;
}

u32 upd_groups_all_records(void *scanner) {
  u32 flags = 0;
  over_built_in_records(
      [&](const install_type *record) { upd_groups_collect(scanner, record, add_flag, &flags); });
  return flags;
}

int get_upd_groups(void *scanner, char *buf, unsigned size) {
  name_sink sink{buf, size};
  upd_groups_collect(scanner, zorvs_itype, add_name, &sink);
  return 1;
}

// One sink serves both records, so names added for the first are found in buf and skipped for the
// second.
int upd_group_names_all_records(void *scanner, char *buf, size_t size) {
  name_sink sink{buf, size};
  over_built_in_records(
      [&](const install_type *record) { upd_groups_collect(scanner, record, add_name, &sink); });
  return 1;
}
