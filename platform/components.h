// Component predicates: whether a feature exists in this installation, from
// the install-type record's offers and the components it switched off. The
// record forms take the record; the global forms ask zorvs_itype and answer
// 0 while no record is selected. Every predicate is 0 when enabled is 0.
#pragma once

#include "platform/install_type.h"

#define ITYPE_PREDICATE_PAIR(name)                               \
  int itype_rec_##name(int enabled, const install_type *record); \
  int itype_##name(int enabled);

ITYPE_PREDICATE_PAIR(has_onaccess)
ITYPE_PREDICATE_PAIR(has_ondemand)
ITYPE_PREDICATE_PAIR(has_disk_detection)
// The mac feature: removable-media or device control, whichever variant.
ITYPE_PREDICATE_PAIR(has_mac)
ITYPE_PREDICATE_PAIR(has_firewall)
ITYPE_PREDICATE_PAIR(has_pfw)
// The firewall keeps a log of its own: the packet filter is offered.
ITYPE_PREDICATE_PAIR(has_firewall_log)
ITYPE_PREDICATE_PAIR(has_network_monitor)
ITYPE_PREDICATE_PAIR(has_protoscan)
ITYPE_PREDICATE_PAIR(has_web_protection)
ITYPE_PREDICATE_PAIR(has_email_protection)
ITYPE_PREDICATE_PAIR(has_antiphishing)
ITYPE_PREDICATE_PAIR(has_antispam)
ITYPE_PREDICATE_PAIR(has_antispam_feature)
ITYPE_PREDICATE_PAIR(has_media_control)
ITYPE_PREDICATE_PAIR(has_devctl)
ITYPE_PREDICATE_PAIR(has_parental_any)
ITYPE_PREDICATE_PAIR(has_webctl)
ITYPE_PREDICATE_PAIR(has_parctl)
ITYPE_PREDICATE_PAIR(has_sva)
ITYPE_PREDICATE_PAIR(has_antivirus)
ITYPE_PREDICATE_PAIR(has_scache)
ITYPE_PREDICATE_PAIR(is_appliance)
ITYPE_PREDICATE_PAIR(has_appliance_flag1)
ITYPE_PREDICATE_PAIR(has_appliance_flag2)

#undef ITYPE_PREDICATE_PAIR

// Record forms only.
int itype_rec_has_db(int enabled, const install_type *record);
int itype_rec_has_unix_fw(int enabled, const install_type *record);
