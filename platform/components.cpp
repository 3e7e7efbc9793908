// Component predicates over install-type records.
#include "platform/components.h"

namespace {

// Web or mail protection, or parental control, is left switched on.
bool any_proxy_feature(const install_type *r) {
  // Web and mail protection count as present unless switched off, so a zeroed record already
  // answers true. Parental control must also be offered: with parental_type 0 its switch is not
  // looked at.
  return !r->program_components_disabled_web_protection ||
         !r->program_components_disabled_email_protection ||
         (r->parental_type != 0 && !r->program_components_disabled_parental);
}

// Needs the scanner as well as the offer. has_antispam, has_antispam_feature and has_db share this
// test, so they cannot disagree about antispam.
bool antispam(const install_type *r) {
  return r->antispam_offered && r->scanner_enabled && !r->program_components_disabled_antispam;
}

}  // namespace

// Defines the record form with the condition cond over e (enabled) and r
// (the record), and the global form over zorvs_itype.
#define ITYPE_PREDICATE(name, cond)                                                  \
  int itype_rec_##name(int e, const install_type *r) { return e && (cond) ? 1 : 0; } \
  int itype_##name(int e) { return zorvs_itype ? itype_rec_##name(e, zorvs_itype) : 0; }

// Later rows build on earlier record forms and pass e along: has_webctl asks has_parental_any,
// which asks has_protoscan, which asks has_firewall, so clearing firewall_enabled turns off that
// whole chain. e is tested before cond, so the record is not read when e is 0; otherwise r must
// not be null. has_firewall itself ignores scanner_enabled: with protoscan_enabled and a proxied
// feature on but the scanner off, has_firewall gives 1 and has_protoscan 0.
ITYPE_PREDICATE(has_onaccess,
                r->onaccess_enabled && r->scanner_enabled && !r->program_components_disabled_fac)
ITYPE_PREDICATE(has_ondemand, r->scanner_enabled && !r->program_components_disabled_scan)
ITYPE_PREDICATE(has_disk_detection, r->disk_detection_enabled)
ITYPE_PREDICATE(has_mac, r->disk_detection_enabled)
ITYPE_PREDICATE(has_firewall,
                r->firewall_enabled && ((r->pfw_enabled && !r->program_components_disabled_pfw) ||
                                        (r->protoscan_enabled && any_proxy_feature(r))))
ITYPE_PREDICATE(has_pfw, itype_rec_has_firewall(e, r) && r->pfw_enabled &&
                             !r->program_components_disabled_pfw)
ITYPE_PREDICATE(has_firewall_log, itype_rec_has_pfw(e, r))
ITYPE_PREDICATE(has_network_monitor, itype_rec_has_pfw(e, r) && r->network_monitor_enabled)
ITYPE_PREDICATE(has_protoscan, r->scanner_enabled &&itype_rec_has_firewall(e, r) &&
                                   r->protoscan_enabled && any_proxy_feature(r))
ITYPE_PREDICATE(has_web_protection,
                itype_rec_has_protoscan(e, r) && !r->program_components_disabled_web_protection)
ITYPE_PREDICATE(has_email_protection,
                itype_rec_has_protoscan(e, r) && !r->program_components_disabled_email_protection)
ITYPE_PREDICATE(has_antiphishing, itype_rec_has_web_protection(e, r))
ITYPE_PREDICATE(has_antispam, antispam(r))
ITYPE_PREDICATE(has_antispam_feature, antispam(r))
ITYPE_PREDICATE(has_media_control, r->disk_detection_enabled && r->devctl_kind == 1 &&
                                       !r->program_components_disabled_devctl)
ITYPE_PREDICATE(has_devctl, r->disk_detection_enabled && r->devctl_kind == 2 &&
                                !r->program_components_disabled_devctl)
ITYPE_PREDICATE(has_parental_any, itype_rec_has_protoscan(e, r) && r->parental_type != 0 &&
                                      !r->program_components_disabled_parental)
ITYPE_PREDICATE(has_webctl, itype_rec_has_parental_any(e, r) && r->parental_type == 2)
ITYPE_PREDICATE(has_parctl, itype_rec_has_parental_any(e, r) && r->parental_type == 1)
ITYPE_PREDICATE(has_sva, r->sva_enabled && r->scanner_enabled)
ITYPE_PREDICATE(has_antivirus, r->scanner_enabled)
ITYPE_PREDICATE(has_scache, r->scache_enabled)
ITYPE_PREDICATE(is_appliance, r->appliance_upg_enabled || r->appliance_sys_upg_enabled)
ITYPE_PREDICATE(has_appliance_flag1, r->appliance_flag1)
ITYPE_PREDICATE(has_appliance_flag2, r->appliance_flag2)

#undef ITYPE_PREDICATE

int itype_rec_has_db(int e, const install_type *r) {
  // cloud_enabled alone is enough, even with the scanner off; without it the full antispam test
  // decides.
  return e && (antispam(r) || r->cloud_enabled);
}

// Looks at unix_fw_offered alone, not at firewall_enabled, so a record can answer 1 here and still
// 0 to has_firewall.
int itype_rec_has_unix_fw(int e, const install_type *r) { return e && r->unix_fw_offered; }
