/*
 * Checks the component predicates against built-in install-type records and against records filled
 * in by hand. A table pairs each predicate's name with its record form and, where there is one,
 * its global form; holding() runs the table over a record and returns the names that answer yes,
 * so a test can compare a whole feature set at once. The last test swaps the shared zorvs_itype
 * pointer and puts it back, since other code in the process reads it too.
 */
#include "platform/components.h"

#include <gtest/gtest.h>

#include "platform/install_type_test_product.h"

#include <string>
#include <vector>

namespace {

struct Predicate {
  const char *name;
  int (*rec)(int, const install_type *);
  int (*global)(int);  // NULL: record form only
};

// Builds the printed name and both functions from one token, so a row cannot pair the name of one
// predicate with the functions of another.
#define PAIR(n) \
  { #n, itype_rec_##n, itype_##n }
// holding() returns names in this order and the tests compare whole vectors, so moving a row means
// reordering the expected lists. A predicate missing here is not covered by those lists.
const Predicate kPredicates[] = {
    PAIR(has_onaccess),
    PAIR(has_ondemand),
    PAIR(has_disk_detection),
    PAIR(has_mac),
    PAIR(has_firewall),
    PAIR(has_pfw),
    PAIR(has_firewall_log),
    PAIR(has_network_monitor),
    PAIR(has_protoscan),
    PAIR(has_web_protection),
    PAIR(has_email_protection),
    PAIR(has_antiphishing),
    PAIR(has_antispam),
    PAIR(has_antispam_feature),
    PAIR(has_media_control),
    PAIR(has_devctl),
    PAIR(has_parental_any),
    PAIR(has_webctl),
    PAIR(has_parctl),
    PAIR(has_sva),
    PAIR(has_antivirus),
    PAIR(has_scache),
    PAIR(is_appliance),
    PAIR(has_appliance_flag1),
    PAIR(has_appliance_flag2),
    {"has_db", itype_rec_has_db, nullptr},
    {"has_unix_fw", itype_rec_has_unix_fw, nullptr},
};
#undef PAIR

// Names of the predicates that hold for the record.
std::vector<std::string> holding(const install_type *r, int enabled = 1) {
  std::vector<std::string> names;
  for (const Predicate &p : kPredicates)
    if (p.rec(enabled, r)) names.push_back(p.name);
  return names;
}

// Sets the offers and leaves the program_components_disabled switches at zero, so nothing is
// switched off.
install_type everything_offered() {
  install_type r{};
  r.onaccess_enabled = r.scanner_enabled = r.disk_detection_enabled = true;
  r.firewall_enabled = r.pfw_enabled = r.network_monitor_enabled = r.protoscan_enabled = true;
  r.antispam_offered = r.sva_enabled = r.scache_enabled = r.unix_fw_offered = true;
  r.appliance_upg_enabled = r.appliance_flag1 = r.appliance_flag2 = r.cloud_enabled = true;
  // parental_type and devctl_kind each hold a single kind, so one record cannot satisfy both
  // has_webctl and has_parctl, or both has_devctl and has_media_control. Kind 2 picks has_webctl
  // and has_devctl.
  r.parental_type = 2;
  r.devctl_kind = 2;
  return r;
}

TEST(Components, BuiltInRecordsOfferOnlyTheCache) {
  using names = std::vector<std::string>;
  EXPECT_EQ(holding(itype_record_by_type(ITYPE_TROV)), (names{"has_scache", "has_unix_fw"}));
  EXPECT_EQ(holding(itype_record_by_type(ITYPE_TROVA)),
            (names{"has_scache", "is_appliance", "has_unix_fw"}));
}

// The test-only row offering every feature exists only in builds with the
// test products; shipped builds have no record of its type.
TEST(Components, TestOnlyRowOffersEveryFeature) {
  const install_type *r = itype_record_by_type(kItypeTrovEveryFeatureTest);
  if (!r) GTEST_SKIP() << "built without the test products";
  EXPECT_EQ(pkgid_product_type("TROVX"), kItypeTrovEveryFeatureTest);
  using names = std::vector<std::string>;
  // has_firewall holds here without has_pfw, so it comes from the protoscan branch.
  // has_media_control and has_webctl show devctl_kind 1 and parental_type 2.
  EXPECT_EQ(holding(r), (names{"has_onaccess", "has_ondemand", "has_disk_detection", "has_mac",
                               "has_firewall", "has_protoscan", "has_web_protection",
                               "has_email_protection", "has_antiphishing", "has_antispam",
                               "has_antispam_feature", "has_media_control", "has_parental_any",
                               "has_webctl", "has_sva", "has_antivirus", "has_scache",
                               "is_appliance", "has_db", "has_unix_fw"}));
  EXPECT_TRUE(r->is_appliance && r->cloud_enabled && r->vgn_enabled && r->support_form_enabled &&
              r->scache_client_enabled && r->use_shared_memory_scan);
  EXPECT_STREQ(r->default_fac_agent_type, "none");
}

TEST(Components, NotEnabledIsAlwaysNo) {
  const install_type r = everything_offered();
  // The table has 25 pairs and 2 record-only rows; of these 27, 25 hold.
  EXPECT_EQ(holding(&r).size(), std::size(kPredicates) - 2);  // media control, parental control
  EXPECT_TRUE(holding(&r, 0).empty());
}

TEST(Components, SwitchedOffComponentsAndParentalKinds) {
  install_type r{};
  r.scanner_enabled = r.firewall_enabled = r.protoscan_enabled = true;
  r.parental_type = 1;
  r.program_components_disabled_web_protection = true;
  r.program_components_disabled_email_protection = true;
  // Web and mail are switched off, so parental control of kind 1 is the one proxied feature left,
  // and it keeps both the firewall and protoscan present.
  EXPECT_EQ(itype_rec_has_firewall(1, &r), 1);
  EXPECT_EQ(itype_rec_has_protoscan(1, &r), 1);
  EXPECT_EQ(itype_rec_has_web_protection(1, &r), 0);
  EXPECT_EQ(itype_rec_has_antiphishing(1, &r), 0);
  EXPECT_EQ(itype_rec_has_email_protection(1, &r), 0);
  EXPECT_EQ(itype_rec_has_parctl(1, &r), 1);
  EXPECT_EQ(itype_rec_has_webctl(1, &r), 0);
  // pfw_enabled was left at zero; has_firewall_log follows has_pfw, not has_firewall.
  EXPECT_EQ(itype_rec_has_pfw(1, &r), 0);
  EXPECT_EQ(itype_rec_has_firewall_log(1, &r), 0);

  r.scanner_enabled = false;
  // has_firewall does not look at the scanner, but has_protoscan does, and the parental predicates
  // fall with it.
  EXPECT_EQ(itype_rec_has_firewall(1, &r), 1);
  EXPECT_EQ(itype_rec_has_protoscan(1, &r), 0);
  EXPECT_EQ(itype_rec_has_parctl(1, &r), 0);
  EXPECT_EQ(itype_rec_has_webctl(1, &r), 0);

  // With parental control switched off too nothing is left to proxy.
  r.scanner_enabled = true;
  r.program_components_disabled_parental = true;
  EXPECT_EQ(itype_rec_has_firewall(1, &r), 0);
}

TEST(Components, DeviceControlKindsReadTheGivenRecord) {
  install_type media{}, device{};
  media.disk_detection_enabled = device.disk_detection_enabled = true;
  media.devctl_kind = 1;
  device.devctl_kind = 2;
  EXPECT_EQ(itype_rec_has_media_control(1, &media), 1);
  EXPECT_EQ(itype_rec_has_devctl(1, &media), 0);
  EXPECT_EQ(itype_rec_has_media_control(1, &device), 0);
  EXPECT_EQ(itype_rec_has_devctl(1, &device), 1);
  device.program_components_disabled_devctl = true;
  EXPECT_EQ(itype_rec_has_devctl(1, &device), 0);
}

TEST(Components, GlobalFormsAskTheCurrentRecord) {
  install_type *saved = zorvs_itype;
  // With no record selected the global forms must answer 0 rather than read through the null
  // pointer.
  zorvs_itype = nullptr;
  for (const Predicate &p : kPredicates)
    if (p.global) {
      EXPECT_EQ(p.global(1), 0) << p.name;
    }
  install_type r = everything_offered();
  // The global now points at a local, so it must be restored before the test returns. The EXPECT
  // checks do not leave the function early, so the restore below is reached even when one fails.
  zorvs_itype = &r;
  for (const Predicate &p : kPredicates)
    if (p.global) {
      EXPECT_EQ(p.global(1), p.rec(1, &r)) << p.name;
    }
  zorvs_itype = saved;
}

}  // namespace
