// The test-only product rows (builds with TROV_TEST_PRODUCTS): TROV with the
// scanner, protocol scanning, the scan-cache client and antispam, for
// whole-daemon tests of what the shipped products leave out, selected by the
// package-id product code "TROVT"; the same with a module update at every
// scanner start, "TROVU"; and the same with guest-machine protection, "TROVG".
#pragma once

#include "platform/types.h"

constexpr i32 kItypeTrovTest = 9;
constexpr i32 kItypeTrovUpdateTest = 10;
constexpr i32 kItypeTrovGuestsTest = 11;
// Guest-machine protection without the scan cache, whose console shows the
// guest summary: "TROVV".
constexpr i32 kItypeTrovGuestsOnlyTest = 12;
// Every feature the record can offer, "TROVX": on-access, cloud, support
// form, guest protection, protocol scanning, product updates, antispam,
// parental and web control (type 2), removable-media control (kind 1; one
// record holds one device-control kind). On-access stays off by default:
// tests switch it on through "plugins.fac".
constexpr i32 kItypeTrovEveryFeatureTest = 13;
// The appliance (TROVA) that also offers product updates and the version
// check, neither of which a shipped record offers: "TROVP".
constexpr i32 kItypeTrovApplianceTest = 14;
