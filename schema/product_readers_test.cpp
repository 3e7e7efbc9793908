// The product-schema readers at their edges, one table per settings group,
// all through the registry's "get" entries in the decided forms: inline
// texts of capacity N hold N-1 bytes, integers outside their member's range
// are refused, Bool takes only true, false, 0 and 1. After every row, failed
// or not, "free" releases the structure (leaks show under LeakSanitizer).
#include <gtest/gtest.h>

#include "schema/reader_cases.h"

namespace {

using schema_test::ReaderCase;
using schema_test::run_reader_cases;

// Takes the table by reference so that N is deduced and the row count cannot drift from the rows.
// A failed ASSERT inside run_reader_cases ends only that table: its later rows are skipped, but
// the test that called run goes on.
template <std::size_t N>
void run(const ReaderCase (&cases)[N]) {
  run_reader_cases(cases, N);
}

constexpr u32 kScanIncoming = 387223447;
// Both ids describe mail scanning settings, but neither layout can stand in for the other: a key
// is spelled differently, and MoveFolder stops at 511 bytes in kScanIncoming while kScanIncoming2
// takes 5000.
constexpr u32 kScanIncoming2 = 2384322093;

// The "#387223447" rows start from what the type's own writer produces for a zeroed structure, so
// they depend on "set" as well as "get". IsEnabled is a number here, not a Bool: 1 comes back as 1
// and true is refused. MoveMessage gets 2^32, one more than 32 bits can hold.
TEST(ProductReaders, MailClientScanning) {
  const ReaderCase cases[] = {
      {kScanIncoming2, "scan_incoming2.json", "", nullptr, 0},
      {kScanIncoming2, "#387223447", "", nullptr, -1},  // "ScanOutgoing" is not "ScanOutgoming"
      {kScanIncoming, "#387223447", "", nullptr, 0},
      {kScanIncoming2, "scan_incoming2.json", "IsEnabled", "true", -1},
      {kScanIncoming2, "scan_incoming2.json", "IsEnabled", "1", 0, "1"},
      {kScanIncoming2, "scan_incoming2.json", "MoveFolder", "@5000", 0, "@5000"},
      {kScanIncoming2, "scan_incoming2.json", "MoveMessage", "4294967296", -1},
      {kScanIncoming, "#387223447", "MoveFolder", "@511", 0, "@511"},
      {kScanIncoming, "#387223447", "MoveFolder", "@512", -1},
  };
  run(cases);
}

constexpr u32 kProfileRoot7 = 2428078195;

// An empty profile list is valid, but an object in place of the list is not. Removing "active"
// must fail without losing the profiles already read: the last column names a member that must
// still have a nonzero byte afterwards, which makes the order in which members are read part of
// what is tested.
TEST(ProductReaders, ScanProfiles) {
  const ReaderCase cases[] = {
      {kProfileRoot7, "{\"profile\": [], \"active\": \"x\"}", "active", "\"x\"", 0, "\"x\""},
      {kProfileRoot7, "profile_root7.json", "active", nullptr, -1, nullptr, "profile/0/name"},
      {kProfileRoot7, "profile_root7.json", "profile/0/settings/Targets", nullptr, -1},
      {kProfileRoot7, "profile_root7.json", "profile/0/settings/AdsEnable", "true", -1},
      {kProfileRoot7, "profile_root7.json", "profile", "{}", -1},
  };
  run(cases);
}

constexpr u32 kDeviceControl = 3395615147;

TEST(ProductReaders, DeviceControl) {
  // Sharing the name is harmless, because each row parses the fixture again and edits its own
  // copy.
  const char *base = "device_control_root.json";
  // For an unsigned 32-bit member, -1 is accepted and written back as 4294967295, while 4294967296
  // is refused. The signed m_event and m_severity return negative values unchanged. A Bool given
  // as 1 is written back as true, so the expected text differs from the input. The two failing
  // m_groups rows also pin that m_rules is read before m_groups.
  const ReaderCase cases[] = {
      {kDeviceControl, base, "m_rules/0/m_enabled", "2", -1},
      {kDeviceControl, base, "m_rules/0/m_enabled", "1", 0, "true"},
      {kDeviceControl, base, "m_rules/0/m_enabled", "true", 0, "true"},
      {kDeviceControl, base, "m_rules/0/m_enabled", "\"yes\"", -1},
      {kDeviceControl, base, "m_rules/0/m_event", "-7", 0, "-7"},
      {kDeviceControl, base, "m_rules/0/m_severity", "-2147483648", 0, "-2147483648"},
      {kDeviceControl, base, "m_rules/0/m_VendorArray/0/m_groupId", "-1", 0, "4294967295"},
      {kDeviceControl, base, "m_rules/0/m_VendorArray/0/m_groupId", "4294967296", -1},
      // A rule's entry arrays take objects, a group's arrays texts.
      {kDeviceControl, base, "m_rules/0/m_VendorArray", "[\"ACME\"]", -1},
      {kDeviceControl, base, "m_groups/m_VendorGroup/0/m_VendorArray", "[{\"m_groupId\": 1, \"m_vendor\": \"ACME\"}]",
       -1, nullptr, "m_rules/0/m_name"},
      {kDeviceControl, base, "m_groups/m_ModelGroup/0/m_ModelArray/0", "7", -1, nullptr, "m_rules/0/m_name"},
  };
  run(cases);
}

// The two records share key names but not member types. SwatEnabled is a number in kSwat and a
// Bool in kSwat2; SpamLogLevel is unsigned in kSwat and signed in kSwat2, so the same -1 is
// written back as 4294967295 by one and as -1 by the other.
constexpr u32 kSwat = 2451171095;
constexpr u32 kSwat2 = 185644717;
constexpr u32 kString102 = 223827537;
constexpr u32 kString102Alias1 = 294342618;

TEST(ProductReaders, MailAntispamSettings) {
  // The kString102 rows have no record around them: the base is a bare JSON string, and the empty
  // path replaces the whole document with the value. Capacity 102 means "@101" is read and "@102"
  // refused, for the type and its alias alike.
  const ReaderCase cases[] = {
      {kSwat, "swat_enabled_root.json", "SwatEnabled", "true", -1},
      {kSwat2, "swat_enabled_root2.json", "SwatEnabled", "true", 0, "true"},
      {kSwat2, "swat_enabled_root2.json", "SpamFolderName", "@101", 0, "@101"},
      {kSwat2, "swat_enabled_root2.json", "SpamFolderName", "@102", -1, nullptr, "SpamSubjectPrefix"},
      {kSwat2, "swat_enabled_root2.json", "SpamLogLevel", "-1", 0, "-1"},
      {kSwat, "swat_enabled_root.json", "SpamLogLevel", "-1", 0, "4294967295"},
      {kSwat, "swat_enabled_root.json", "SpamLogLevel", "-2147483649", -1},
      {kString102, "\"\"", "", "@101", 0, "@101"},
      {kString102, "\"\"", "", "@102", -1},
      {kString102Alias1, "\"\"", "", "@101", 0, "@101"},
      {kString102Alias1, "\"\"", "", "7", -1},
  };
  run(cases);
}

// Three layouts of similar switches. The excluded processes are one text in kDwDiskFloppy but a
// list in kDwDiskFloppy2, and the default action is signed in those two but unsigned in
// kDiskFloppy.
constexpr u32 kDwDiskFloppy = 440950828;
constexpr u32 kDwDiskFloppy2 = 1833914554;
constexpr u32 kDiskFloppy = 2202087830;

TEST(ProductReaders, OnAccessSwitches) {
  // The last four rows give a type another layout's fixture unedited, since a null value with an
  // empty path keeps the document. They must fail, so a document of the wrong layout is not half
  // accepted.
  const ReaderCase cases[] = {
      {kDwDiskFloppy, "onaccess1.json", "m_dwAskForScanOfRemovableDeviceDefaultAction", "-1", 0, "-1"},
      {kDwDiskFloppy2, "onaccess2.json", "m_dwAskForScanOfRemovableDeviceDefaultAction", "-1", 0, "-1"},
      {kDiskFloppy, "onaccess3.json", "AskForScanOfRemovableDeviceDefaultAction", "-1", 0, "4294967295"},
      {kDwDiskFloppy2, "onaccess2.json", "m_ExcludedProcesses", "\"a.exe\"", -1},
      {kDwDiskFloppy2, "onaccess2.json", "m_ExcludedProcesses", "[]", 0, "[]"},
      {kDwDiskFloppy, "onaccess1.json", "m_tExcludedProcesses", "[\"a.exe\"]", -1},
      {kDwDiskFloppy, "onaccess1.json", "m_tExcludedProcesses", "\"a.exe\"", 0, "\"a.exe\""},
      {kDwDiskFloppy, "onaccess3.json", "", nullptr, -1},
      {kDwDiskFloppy2, "onaccess3.json", "", nullptr, -1},
      {kDiskFloppy, "onaccess1.json", "", nullptr, -1},
      {kDiskFloppy, "onaccess2.json", "", nullptr, -1},
  };
  run(cases);
}

constexpr u32 kProfileRoot8 = 2921891298;
constexpr u32 kProfileRoot9 = 924963928;

// The prefix of a key does not settle its type: bUseProxy refuses true, while bUpdateFromMirror
// takes it and writes it back. Losing COMMON must leave sUpdateUrl in place, so UPDATE_CFG has to
// be read first. The sPassword row gives no expected text, so only the result of the read is
// checked.
TEST(ProductReaders, UpdateProfiles) {
  const char *nested = "profile_root9.json";
  const ReaderCase cases[] = {
      {kProfileRoot9, nested, "profile/0/settings/UPDATE_CFG/sMirrorCfg", nullptr, -1},
      {kProfileRoot9, nested, "profile/0/settings/UPDATE_CFG/sMirrorCfg/sSelectedPCUs", "\"all\"", -1},
      {kProfileRoot9, nested, "profile/0/settings/UPDATE_CFG/bUseProxy", "true", -1},
      {kProfileRoot9, nested, "profile/0/settings/UPDATE_CFG/bUpdateFromMirror", "true", 0, "true"},
      {kProfileRoot9, nested, "profile/0/settings/UPDATE_CFG/sPassword", "\"\"", 0},
      {kProfileRoot9, nested, "profile/0/settings/COMMON", nullptr, -1, nullptr,
       "profile/0/settings/UPDATE_CFG/sUpdateUrl"},
      {kProfileRoot8, "profile_root8.json", "", nullptr, 0},
      {kProfileRoot8, "profile_root8.json", "active", nullptr, -1, nullptr, "profile/0/name"},
  };
  run(cases);
}

constexpr u32 kParental = 1466636509;

// Empty lists must come back as [] rather than disappear or turn into null. The failing rows fix
// the reading order: accounts before roles, and roles before m_runtime.
TEST(ProductReaders, ParentalAccounts) {
  const char *base = "accounts_roles_root.json";
  const ReaderCase cases[] = {
      {kParental, base, "m_accountRoles/m_roles/0/m_ageFrom", "18", 0, "18"},
      {kParental, base, "m_accountRoles/m_roles/0/m_allowedCategories", "[\"news\"]", -1, nullptr,
       "m_accountRoles/m_accounts/0/m_userId"},
      {kParental, base, "m_accountRoles/m_accounts", "[]", 0, "[]"},
      {kParental, base, "m_accountRoles/m_roles", "[]", 0, "[]"},
      {kParental, base, "m_runtime", "[]", 0, "[]"},
      {kParental, base, "m_runtime", nullptr, -1, nullptr, "m_accountRoles/m_roles/0/m_name"},
  };
  run(cases);
}

constexpr u32 kKernel1 = 3601476939;
constexpr u32 kKernel2 = 1336114417;
constexpr u32 kKernel3 = 950291559;
constexpr u32 kKernel4 = 1986482515;

// The variants differ in which keys they require. With OneNotificationPerEmail removed from the
// same fixture, kKernel3 fails and kKernel2 succeeds. Likewise kKernel1 accepts an empty
// ZKRN_UI_CONFIG, while kKernel2 fails when that key is gone, after it has read ZKRN_CFG.
TEST(ProductReaders, KernelServiceConfiguration) {
  // ZWAID is tried at both ends of the signed 64-bit range, where going through a 32-bit integer
  // or a double would change the value. The text limits are 2047 bytes for MsgFormatVirus and 127
  // for EmailSubjectFormat, one below capacities of 2048 and 128.
  const ReaderCase cases[] = {
      {kKernel1, "kernel_service1.json", "ZKRN_CFG/MsgFormatVirus", "@2047", 0, "@2047"},
      {kKernel1, "kernel_service1.json", "ZKRN_CFG/MsgFormatVirus", "@2048", -1, nullptr, "ZKRN_CFG/PlainTextLog"},
      {kKernel2, "kernel_service2.json", "ZKRN_CFG/EmailSubjectFormat", "@127", 0, "@127"},
      {kKernel2, "kernel_service2.json", "ZKRN_CFG/EmailSubjectFormat", "@128", -1},
      {kKernel3, "kernel_service3.json", "ZKRN_CFG/MsgFormatError", "@2048", -1},
      {kKernel1, "kernel_service1.json", "ZKRN_CFG/ZWAID", "9223372036854775807", 0, "9223372036854775807"},
      {kKernel3, "kernel_service3.json", "ZKRN_CFG/ZWAID", "-9223372036854775808", 0, "-9223372036854775808"},
      {kKernel1, "kernel_service1.json", "ZKRN_CFG/ScannerCnt", "true", -1},
      {kKernel2, "kernel_service2.json", "ZKRN_CFG/ScannerCnt", "true", -1},
      {kKernel3, "kernel_service3.json", "ZKRN_CFG/ScannerCnt", "true", -1},
      {kKernel2, "kernel_service2.json", "ZKRN_UI_CONFIG", nullptr, -1, nullptr, "ZKRN_CFG/PlainTextLog"},
      {kKernel1, "kernel_service1.json", "ZKRN_UI_CONFIG", "{}", 0},
      {kKernel3, "kernel_service3.json", "ZKRN_CFG/OneNotificationPerEmail", nullptr, -1},
      {kKernel2, "kernel_service3.json", "ZKRN_CFG/OneNotificationPerEmail", nullptr, 0},
      {kKernel2, "kernel_service2.json", "ZKRN_CFG/SMTP_Flags/SMTPFlagHTML", "2", -1},
  };
  run(cases);
}

constexpr u32 kCluster = 720169494;

// The port is limited to 16 bits. Without the range check 65536 would be stored as 0 and 70000 as
// 4464, both plausible ports that nobody configured. Nodes is a single text, so its commas and
// semicolons come back untouched instead of being split.
TEST(ProductReaders, Cluster) {
  const ReaderCase cases[] = {
      {kCluster, "cluster_root.json", "ListeningPort", "65535", 0, "65535"},
      {kCluster, "cluster_root.json", "ListeningPort", "65536", -1},
      {kCluster, "cluster_root.json", "ListeningPort", "70000", -1},
      {kCluster, "cluster_root.json", "Enabled", "2", -1},
      {kCluster, "cluster_root.json", "Nodes", "\"a, b;c\"", 0, "\"a, b;c\""},
  };
  run(cases);
}

constexpr u32 kMailRules = 1194985240;
constexpr u32 kString1024 = 2090811553;
constexpr u32 kString512Alias8 = 2261538630;

TEST(ProductReaders, MailRules) {
  // The part after the colon selects one key of the fixture, so the document under test is the
  // rule list itself and the paths begin with an index.
  const char *rules = "write_log_syncho_root.json:RULES";
  // FileSize needs 64 bits: 5000000000 is above 2^32 and would be cut to 705032704 in 32 bits. The
  // last two rows check the capacities 1024 and 512 again on text types that stand alone.
  const ReaderCase cases[] = {
      {kMailRules, rules, "0/SenderMask", "@511", 0, "@511"},
      {kMailRules, rules, "0/SenderMask", "@512", -1},
      {kMailRules, rules, "0/FileType", "@1023", 0, "@1023"},
      {kMailRules, rules, "0/FileType", "@1024", -1},
      {kMailRules, rules, "0/FileSize", "5000000000", 0, "5000000000"},
      {kMailRules, rules, "0/FileSize", "-9223372036854775808", 0, "-9223372036854775808"},
      {kMailRules, "[]", "", nullptr, 0},
      {kString1024, "\"\"", "", "@1023", 0, "@1023"},
      {kString512Alias8, "\"\"", "", "@512", -1},
  };
  run(cases);
}

// Capacity N: N-1 bytes are read, N refused; a non-text is refused.
TEST(ProductReaders, CapacityTexts) {
  // An empty text is a valid value, whereas null, a number and a list are not. The last row holds
  // a zero byte inside the text; the helper parses with JSON_ALLOW_NUL so that it reaches the
  // reader, which must refuse it because a C string would end after "a".
  const ReaderCase cases[] = {
      {842840408, "\"\"", "", "@21", 0, "@21"},     // String22Alias1
      {842840408, "\"\"", "", "@22", -1},
      {3053957225, "\"\"", "", "@31", 0, "@31"},    // String32
      {3053957225, "\"\"", "", "@32", -1},
      {1177939585, "\"\"", "", "@2047", 0, "@2047"},  // String2048Alias6
      {1177939585, "\"\"", "", "@2048", -1},
      {341103815, "\"\"", "", "\"\"", 0, "\"\""},  // String12
      {341103815, "\"\"", "", "12", -1},
      {341103815, "\"\"", "", "null", -1},
      {341103815, "\"\"", "", "[\"a\"]", -1},
      {341103815, "\"\"", "", "\"a\\u0000b\"", -1},
  };
  run(cases);
}

// Calls the reader directly because the tables always pass a valid slot. Both forms of missing
// input are covered: no slot at all, and a slot that holds no value.
TEST(ProductReaders, CapacityTextGetWithoutInputFails) {
  // Twelve bytes match the capacity of this type, since the reader is given no buffer size and
  // relies on the caller for the room.
  char buffer[12] = "kept";
  // The lookup returns one generic function type for all operations, so the pointer must be cast
  // back to the reader's own signature before the call.
  const auto get = reinterpret_cast<SettingsGetFn>(SettingsTypeLookup(341103815, "get"));
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(nullptr, buffer, 0), -1);
  json_t *none = nullptr;
  EXPECT_EQ(get(&none, buffer, 0), -1);
  // The old text must survive, so a reader has to check its input before it touches the buffer.
  EXPECT_STREQ(buffer, "kept");
}

constexpr u32 kMailServer = 3345664771;
constexpr u32 kMailServerAv = 1138859116;
constexpr u32 kQuarantine = 1913928187;
constexpr u32 kDataRoot = 3053837424;

// "verbose" is a text of capacity 12 despite its name, so 1 is refused and 11 bytes fit. In the AV
// record two keys with the same m_dw prefix differ in sign: -1 stays -1 for the tag level but
// becomes 4294967295 for the header id. For kDataRoot a null value fails just as a missing key
// does.
TEST(ProductReaders, MailServerConfiguration) {
  const char *flat = "write_log_syncho_root.json";
  const ReaderCase cases[] = {
      {kMailServer, flat, "verbose", "\"yes\"", 0, "\"yes\""},
      {kMailServer, flat, "verbose", "1", -1},
      {kMailServer, flat, "verbose", "@11", 0, "@11"},
      {kMailServer, flat, "verbose", "@12", -1},
      {kMailServer, flat, "approved_ip_list", "@6000", 0, "@6000"},
      {kMailServer, flat, "approved_sender_list", "@12", -1},
      {kMailServer, flat, "QUARANTINE", nullptr, -1, nullptr, "RULES/0/Name"},
      {kMailServerAv, "mailserver_config_root.json:MAILSERVER_AV_CONFIG", "m_dwAvIncomingMailTagLevel", "-1", 0, "-1"},
      {kMailServerAv, "mailserver_config_root.json:MAILSERVER_AV_CONFIG", "m_dwAvHeaderID", "-1", 0, "4294967295"},
      {kQuarantine, "write_log_syncho_root.json:QUARANTINE", "Records", "[]", 0, "[]"},
      {kQuarantine, "write_log_syncho_root.json:QUARANTINE", "Count", "4294967296", -1},
      {kDataRoot, "{\"Data\": \"x\"}", "", nullptr, 0},
      {kDataRoot, "{}", "", nullptr, -1},
      {kDataRoot, "{\"Data\": null}", "", nullptr, -1},
  };
  run(cases);
}

constexpr u32 kWebControl = 3142616642;

// The two group arrays hold different elements: urlArray takes texts and refuses 5, categoryArray
// takes numbers and refuses "games". When m_runtime is missing, the groups read before it must
// still be reachable through their array pointer and count.
TEST(ProductReaders, WebControl) {
  const char *base = "url_rules_root.json";
  const ReaderCase cases[] = {
      {kWebControl, base, "m_runtime", nullptr, -1, nullptr, "m_groups/m_urlGroup/0/m_name"},
      {kWebControl, base, "m_rules/0/m_enabled", "2", -1},
      {kWebControl, base, "m_rules/0/m_enabled", "true", 0, "true"},
      {kWebControl, base, "m_rules/0/m_enabled", "1", 0, "true"},
      {kWebControl, base, "m_groups/m_urlGroup/0/m_urlArray/0", "5", -1},
      {kWebControl, base, "m_groups/m_categoryGroup/0/m_categoryArray/0", "\"games\"", -1},
      {kWebControl, base, "m_rules/0/m_event", "-3", 0, "-3"},
      {kWebControl, base, "m_groups/m_categoryGroup/0/m_id", "-1", 0, "4294967295"},
  };
  run(cases);
}

constexpr u32 kFirewall = 3256028772;
// Five registered types that read the same list of settings and name pairs, so one set of rows
// serves them all.
constexpr u32 kProfileArrays[] = {2853336278, 2612814215, 2782075423, 3206449092, 3526959199};

TEST(ProductReaders, PersonalFirewall) {
  const char *base = "zpfw_root.json";
  // strPorts is a text, so even a single port must be quoted: the bare number 80 is refused.
  // eZpfwMode keeps its sign, uDefaultProfileID does not.
  const ReaderCase cases[] = {
      {kFirewall, base, "stProtocolFiltering/stProtoscan/stHttp/strPorts", "80", -1},
      {kFirewall, base, "stProtocolFiltering/stProtoscan/stHttp/strPorts", "@4000", 0, "@4000"},
      {kFirewall, base, "stProtocolFiltering/stProtoscan/stPop3/bEnable", "\"on\"", -1},
      {kFirewall, base, "stProtocolFiltering/stProtoscan/stPop3/bEnable", "5", -1},
      {kFirewall, base, "eZpfwMode", "-1", 0, "-1"},
      {kFirewall, base, "uDefaultProfileID", "-1", 0, "4294967295"},
  };
  run(cases);
  // Elements must come back in this order, but the order of keys inside an object does not matter
  // to json_equal.
  const char *two = "[{\"settings\": 2, \"name\": \"b\"}, {\"settings\": 1, \"name\": \"a\"}]";
  for (const u32 id : kProfileArrays) {
    // Built inside the loop because the id changes each time. In the second row element 1 fails
    // after element 0 was read; the name of element 0 must still be found, so the array's pointer
    // and count have to be valid by the time a later element fails.
    const ReaderCase arrays[] = {
        {id, two, "", nullptr, 0, two},
        {id, two, "1/settings", "\"1\"", -1, nullptr, "0/name"},
        {id, two, "0/name", "3", -1},
    };
    run(arrays);
  }
}

constexpr u32 kExchange = 3918392038;
constexpr u32 kExchangeFlat = 3224474899;

TEST(ProductReaders, ServerProtection) {
  const char *base = "xwat2003_root.json";
  // The priority members are arrays of fixed length, three for 2003 and two for 2007, with rules
  // of their own. A value that is not a list still succeeds and comes back as zeros, a list that
  // is too short fails, and extra elements are dropped: [1, 2, 3, 4] gives [1, 2, 3].
  const ReaderCase cases[] = {
      {kExchange, base, "XWAT_AGENT_CONFIG/m_adwPriority2003", "5", 0, "[0, 0, 0]"},
      {kExchange, base, "XWAT_AGENT_CONFIG/m_adwPriority2003", "\"high\"", 0, "[0, 0, 0]"},
      {kExchange, base, "XWAT_AGENT_CONFIG/m_adwPriority2003", "[1, 2]", -1},
      {kExchange, base, "XWAT_AGENT_CONFIG/m_adwPriority2003", "[1, 2, 3, 4]", 0, "[1, 2, 3]"},
      {kExchange, base, "XWAT_AGENT_CONFIG/m_adwPriority2007", "[7, 8, 9]", 0, "[7, 8]"},
      {kExchange, base, "XWAT_AGENT_CONFIG/m_tchRejectCode2", "@25", 0, "@25"},
      {kExchangeFlat, "vsapi_autostart_root.json", "AgentRejectCode2", "@21", 0, "@21"},
      {kExchangeFlat, "vsapi_autostart_root.json", "AgentRejectCode2", "@25", -1},
      {kExchange, base, "XWAT_ONDEMAND_CONFIG/m_bScanCalendar", "2", -1},
      {kExchange, base, "XWAT_ONDEMAND_CONFIG/m_bScanCalendar", "\"yes\"", -1},
      {kExchange, base, "XWAT_QUARANTINE_CONFIG/m_tchEwsPassword", "@5000", 0},
      {kExchange, base, "XWAT_QUARANTINE_CONFIG/m_tchEwsUserName", "@255", 0, "@255"},
      {kExchange, base, "XWAT_QUARANTINE_CONFIG/m_tchEwsUserName", "@256", -1},
      {kExchange, base, "XWAT_VSAPI_CONFIG/m_dwAutostart", nullptr, -1, nullptr,
       "XWAT_QUARANTINE_CONFIG/m_tchEwsHost"},
  };
  run(cases);
}

constexpr u32 kSelfDefence = 3883886785;

// A rule's id is a text even when it looks like a number, so 12 without quotes is refused.
// learningModeEnd is a 64-bit integer, and 1.5 must fail rather than be truncated to 1.
TEST(ProductReaders, SelfDefence) {
  const char *base = "selfdefense_root.json";
  // A complete rule whose five lists are empty. It serves as both input and expected output, so a
  // key lost or added by the writer makes the comparison fail.
  const char *empty_lists =
      "{\"enabled\": true, \"name\": \"n\", \"id\": \"1\", \"priority\": 1, \"action\": 0, \"log\": false,"
      " \"notify\": false, \"sources\": [], \"operations\": [], \"fileTargets\": [], \"regTargets\": [],"
      " \"peTargets\": []}";
  const ReaderCase cases[] = {
      {kSelfDefence, base, "rules/0/id", "12", -1},
      {kSelfDefence, base, "rules/0/priority", "-1", 0, "4294967295"},
      {kSelfDefence, base, "rules/0", empty_lists, 0, empty_lists},
      {kSelfDefence, base, "learningModeEnd", "-9223372036854775808", 0, "-9223372036854775808"},
      {kSelfDefence, base, "learningModeEnd", "1.5", -1},
      {kSelfDefence, base, "rules", "[]", 0, "[]"},
  };
  run(cases);
}

// This layout is not interchangeable with the first: it refuses kernel_service1.json and cannot do
// without SampleEnable. ZWAID stays signed at -1, while SupportCountry turns -1 into 4294967295.
TEST(ProductReaders, KernelServiceFourthVariant) {
  const char *base = "kernel_service4.json";
  const ReaderCase cases[] = {
      {kKernel4, "kernel_service1.json", "", nullptr, -1},
      {kKernel4, base, "ZKRN_CFG/SampleEnable", nullptr, -1},
      {kKernel4, base, "ZKRN_CFG/MsgFormatVirus", "@2047", 0, "@2047"},
      {kKernel4, base, "ZKRN_CFG/MsgFormatVirus", "@2048", -1},
      {kKernel4, base, "ZKRN_CFG/ZWAID", "-1", 0, "-1"},
      {kKernel4, base, "ZKRN_CFG/SupportCountry", "-1", 0, "4294967295"},
      {kKernel4, base, "ScannerExcludes", "[]", 0, "[]"},
      {kKernel4, base, "ZKRN_CFG/ScannerCnt", "true", -1},
  };
  run(cases);
}

// The short and full profiles disagree on two keys of the same name: DnsblService is a text in the
// short form and a list in the full one, and SpamSensibilityLevel is unsigned in the short form
// but signed in the full one.
constexpr u32 kShortProfiles = 2627564571;
constexpr u32 kFullProfiles = 93595041;
constexpr u32 kLists = 1266246697;

TEST(ProductReaders, AntispamProfilesAndLists) {
  // Entries of ApprovedDomainToIpList are plain texts, so the pair around the equals sign is
  // returned whole. The fixture with the misspelled key must fail, as key names have to match
  // exactly.
  const ReaderCase cases[] = {
      {kShortProfiles, "profile_root10.json", "profile/0/settings/DnsblService", "[\"a\"]", -1},
      {kFullProfiles, "profile_root11.json", "profile/0/settings/DnsblService", "\"a\"", -1},
      {kShortProfiles, "profile_root10.json", "profile/0/settings/SpamSensibilityLevel", "-1", 0, "4294967295"},
      {kFullProfiles, "profile_root11.json", "profile/0/settings/SpamSensibilityLevel", "-1", 0, "-1"},
      {kShortProfiles, "profile_root10.json", "active", "\"nobody\"", 0, "\"nobody\""},
      {kFullProfiles, "{\"profile\": [], \"active\": \"\"}", "", nullptr, 0},
      {kLists, "approved_ip_list_root.json", "ApprovedDomainToIpList", "[\"a.example=10.0.0.1\"]", 0,
       "[\"a.example=10.0.0.1\"]"},
      {kLists, "approved_ip_list_root_misspelled.json", "", nullptr, -1},
      {kLists, "approved_ip_list_root.json", "ApprovedDomainToIpList", nullptr, -1, nullptr, "ApprovedIPList"},
  };
  run(cases);
}

constexpr u32 kMobileAntispam = 2576896142;
constexpr u32 kMobileAntitheft = 1985089820;
constexpr u32 kMobileAntivirus = 908286624;
constexpr u32 kMobileGeneral = 660342870;
constexpr u32 kMenuTest = 2766507742;

TEST(ProductReaders, MobileSecurity) {
  // The update mirror is an object with an address, so a bare text is refused. isApplication is
  // not a Bool and refuses true. kMenuTest is a list of texts without a record around it; when its
  // second element fails, the first must still be held.
  const ReaderCase cases[] = {
      {kMobileAntivirus, "mobile_antivirus.json", "ANTIVIRUS_UPDATE_MIRROR", "\"upd.example\"", -1},
      {kMobileAntivirus, "mobile_antivirus.json", "ANTIVIRUS_UPDATE_MIRROR", "{\"address\": \"u\"}", 0,
       "{\"address\": \"u\"}"},
      {kMobileAntivirus, "mobile_antivirus.json", "ANTIVIRUS_IGNORE_THREATS_LIST/0/isApplication", "true", -1},
      {kMobileAntispam, "mobile_antispam.json", "ANTISPAM_ADMIN_RULE_LIST/0/fromTime", "-5", 0, "-5"},
      {kMobileAntispam, "mobile_antispam.json", "ANTISPAM_ADMIN_RULE_LIST/0/fromTime", "1.5", -1},
      {kMobileAntitheft, "mobile_antitheft.json", "ANTITHEFT_TRUSTED_CONTACT_LIST/0/numbers", "[]", 0, "[]"},
      {kMobileGeneral, "mobile_general.json", "USAGE_STATS_AGREEMENT", nullptr, -1, nullptr,
       "SETTINGS_ADMIN_PASSWORD"},
      {kMenuTest, "[\"a\"]", "0", "@5000", 0, "@5000"},
      {kMenuTest, "[\"a\", \"b\"]", "1", "5", -1, nullptr, "0"},
  };
  run(cases);
}

}  // namespace
