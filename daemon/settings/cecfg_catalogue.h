// The settings classes of the typed tree, declared from one list so that
// their member tables, constructors, typed accessors and type codes cannot
// drift apart. Each member list names, in member-table order, the JSON key
// (also the accessor's name) and the member's kind.
//
// Under plugins.sva.vm_defaults the whole configuration repeats; a RefZvsVm
// is the same configuration for one protected guest machine.
#pragma once

#include <atomic>
#include <iterator>

#include "daemon/settings/cecfg_node.h"

// Expands one class list several times: into forward declarations, class bodies and accessors
// here, and into tables and constructors in the source file. An object keeps its members as base
// pointers in slots_, and an accessor finds its slot by key at compile time and casts it to the
// member's kind. Hand-written classes derive from generated ones to add a context, a name index or
// a policy hash. The accessors must be expanded after those classes, since the cast needs complete
// types.
struct btree;

// --- member lists: M(class, key, kind) ---

#define CECFG_ROOT_MEMBERS(M, C) \
  M(C, daemon, Daemon)           \
  M(C, plugins, Plugins)         \
  M(C, scan, Scan)

// With CECFG_KEY_TEXT as M this gives the text "settings", and with CECFG_ACCESSOR_DECLARE the
// declaration DaemonSettings *settings() const.
#define CECFG_DAEMON_MEMBERS(M, C) M(C, settings, DaemonSettings)

#define CECFG_DAEMON_SETTINGS_MEMBERS(M, C)           \
  M(C, global_scanner, DaemonSettingsGlobalScanner) \
  M(C, excludes, DaemonSettingsExcludes)            \
  M(C, syslog, DaemonSettingsSyslog)

// cecfg_scanning_enabled reads "enabled" from this node, and a missing or zero value means off.
#define CECFG_GLOBAL_SCANNER_MEMBERS(M, C)                        \
  M(C, enabled, RefInteger)                                       \
  M(C, after_update_scan_quarantine, RefInteger)                  \
  M(C, application, DaemonSettingsGlobalScannerApplication)       \
  M(C, antispam, RefString)

#define CECFG_GLOBAL_SCANNER_APPLICATION_MEMBERS(M, C) \
  M(C, unwanted, RefInteger)                           \
  M(C, unsafe, RefInteger)                             \
  M(C, suspicious, RefInteger)

// A kind travels as one macro argument. A template with a comma between its own arguments would be
// split in two and need an alias first.
#define CECFG_EXCLUDES_MEMBERS(M, C) \
  M(C, enabled, RefInteger)          \
  M(C, files, RefArray<DaemonSettingsExcludesFiles>)

#define CECFG_EXCLUDES_FILES_MEMBERS(M, C) \
  M(C, infiltration, RefString)            \
  M(C, path, RefString)

#define CECFG_SYSLOG_MEMBERS(M, C)   \
  M(C, cls, RefInteger)              \
  M(C, facility, RefInteger)         \
  M(C, log_format_part, RefString)   \
  M(C, log_format_summ, RefString)

#define CECFG_SCAN_MEMBERS(M, C) \
  M(C, startup, ScanStartup)     \
  M(C, ondemand, ScanOndemand)

// One profile directly under the key, while the on-demand node below has a whole list under the
// same key.
#define CECFG_SCAN_STARTUP_MEMBERS(M, C) M(C, profile, ScannerProfile)

#define CECFG_SCAN_ONDEMAND_MEMBERS(M, C) M(C, profile, ScanOndemandTreeScannerProfile)

// Expanded into ScannerProfileBase. Members elsewhere name ScannerProfile as their kind, so the
// objects in the tree are of the derived class, which has room for a context.
#define CECFG_PROFILE_MEMBERS(M, C) \
  M(C, name, RefString)             \
  M(C, settings, ScannerProfileSettings)

// An entry's place decides its slot. Table and accessor both work the position out from the key,
// so moving a line changes them together.
#define CECFG_PROFILE_SETTINGS_MEMBERS(M, C)          \
  M(C, action_av, ScannerProfileSettingsActionAv)     \
  M(C, ts_limits, ScannerProfileSettingsTsLimits)     \
  M(C, ts_targets, ScannerProfileSettingsTsTargets)   \
  M(C, eml, ScannerProfileSettingsEml)                \
  M(C, ondemand, ScannerProfileSettingsOndemand)      \
  M(C, av_create, ScannerProfileSettingsAvCreate)     \
  M(C, av_exec_scan_adv_heur, RefInteger)             \
  M(C, av_quarantine_enabled, RefInteger)             \
  M(C, av_clean_mode, RefInteger)                     \
  M(C, preserve_atime, RefInteger)                    \
  M(C, scan_obj_save, RefString)                      \
  M(C, av_scan_heur, RefInteger)                      \
  M(C, av_scan_adv_heur, RefInteger)                  \
  M(C, av_scan_cloud, RefInteger)                     \
  M(C, av_scan_smart, RefInteger)                     \
  M(C, log_all, RefInteger)

#define CECFG_ACTION_AV_MEMBERS(M, C) \
  M(C, action, RefInteger)            \
  M(C, infected, RefInteger)          \
  M(C, notscanned, RefInteger)        \
  M(C, deleted, RefInteger)

#define CECFG_TS_LIMITS_MEMBERS(M, C)  \
  M(C, obj_max_size, RefInteger)       \
  M(C, archive_timeout, RefInteger)    \
  M(C, archive_max_level, RefInteger)  \
  M(C, archive_max_size, RefInteger)

#define CECFG_TS_TARGETS_MEMBERS(M, C) \
  M(C, obj_files, RefInteger)          \
  M(C, obj_archives, RefInteger)       \
  M(C, obj_mime, RefInteger)           \
  M(C, obj_mailbox, RefInteger)        \
  M(C, obj_rtp, RefInteger)            \
  M(C, obj_sfx, RefInteger)            \
  M(C, obj_boots, RefInteger)          \
  M(C, ext, RefArray<RefString>)       \
  M(C, ext_exclude, RefArray<RefString>)

// The three footnote templates are nodes of their own with members, whereas the header and subject
// templates are plain strings.
#define CECFG_EML_MEMBERS(M, C)                        \
  M(C, action_as, RefInteger)                          \
  M(C, action_as_spam, RefInteger)                     \
  M(C, action_as_notscanned, RefInteger)               \
  M(C, subject_modification_enabled, RefInteger)       \
  M(C, header_modification_mask, RefInteger)           \
  M(C, footnote_modification_type, RefInteger)         \
  M(C, footnote_log_all, RefInteger)                   \
  M(C, header_template, RefString)                     \
  M(C, subject_template, RefString)                    \
  M(C, aspm_header_modification_mask, RefInteger)      \
  M(C, footnote_template_clean, LocalizedString)       \
  M(C, footnote_template_infected, LocalizedString)    \
  M(C, footnote_template_notscanned, LocalizedString)  \
  M(C, mail_domains, RefArray<RefString>)              \
  M(C, notified_users, RefArray<NotifiedUsers>)

#define CECFG_PROFILE_ONDEMAND_MEMBERS(M, C) \
  M(C, symlink, RefInteger)                  \
  M(C, ads, RefInteger)                      \
  M(C, sysexclude, RefInteger)               \
  M(C, max_subdir_level, RefInteger)

#define CECFG_AV_CREATE_MEMBERS(M, C)       \
  M(C, scan_obj_sfx, RefInteger)            \
  M(C, scan_obj_rtp, RefInteger)            \
  M(C, scan_adv_heur, RefInteger)           \
  M(C, scan_def_arch, RefInteger)           \
  M(C, scan_archive_max_level, RefInteger)  \
  M(C, scan_archive_max_size, RefInteger)

#define CECFG_LOCALIZED_STRING_MEMBERS(M, C) \
  M(C, use_default, RefInteger)              \
  M(C, ids_of_default_text, RefInteger)      \
  M(C, user_text, RefString)

#define CECFG_NOTIFIED_USERS_MEMBERS(M, C) \
  M(C, address_pattern, RefString)         \
  M(C, administrator_mail, RefString)

#define CECFG_PLUGINS_MEMBERS(M, C) \
  M(C, fac, PluginsFac)             \
  M(C, proxy, PluginsProxy)         \
  M(C, mdm, PluginsMdm)             \
  M(C, sva, PluginsSva)

#define CECFG_FAC_MEMBERS(M, C)       \
  M(C, settings, PluginsFacSettings)  \
  M(C, profile, ScannerProfile)

#define CECFG_FAC_SETTINGS_MEMBERS(M, C)                      \
  M(C, enabled, RefInteger)                                   \
  M(C, scanner_enabled, RefInteger)                           \
  M(C, type, RefInteger)                                      \
  M(C, events, PluginsFacSettingsEvents)                      \
  M(C, syslog_class, RefInteger)                              \
  M(C, ctl_incl, RefArray<RefString>)                         \
  M(C, ctl_excl, RefArray<RefString>)                         \
  M(C, clean_file_cache, PluginsFacSettingsCleanFileCache)    \
  M(C, synchronize_network_access, RefInteger)

#define CECFG_FAC_EVENTS_MEMBERS(M, C) \
  M(C, open, RefInteger)               \
  M(C, exec, RefInteger)               \
  M(C, create, RefInteger)

#define CECFG_FAC_CLEAN_FILE_CACHE_MEMBERS(M, C) \
  M(C, enabled, RefInteger)                      \
  M(C, size, RefInteger)

// The three URL lists share one class and so one type code: the code tells what a node is made of,
// not where it sits in the tree.
#define CECFG_PROXY_MEMBERS(M, C)                \
  M(C, enabled, RefInteger)                      \
  M(C, url_exclude, PluginsProxyUrl)             \
  M(C, url_white, PluginsProxyUrl)               \
  M(C, url_black, PluginsProxyUrl)               \
  M(C, url_allow_only_white_list, RefInteger)    \
  M(C, protoscan, PluginsProxyProtoscan)         \
  M(C, web, PluginsProxyWeb)                     \
  M(C, email, PluginsProxyEmail)

#define CECFG_PROXY_URL_MEMBERS(M, C) \
  M(C, enable, RefInteger)            \
  M(C, notify, RefInteger)            \
  M(C, url, RefArray<RefString>)

#define CECFG_PROTOSCAN_MEMBERS(M, C)          \
  M(C, common, PluginsProxyProtoscanCommon)  \
  M(C, http, PluginsProxyProtoscanHttp)

#define CECFG_PROTOSCAN_COMMON_MEMBERS(M, C)     \
  M(C, phishing_protection_enabled, RefInteger)  \
  M(C, web_protection_enabled, RefInteger)       \
  M(C, email_protection_enabled, RefInteger)

#define CECFG_PROTOSCAN_HTTP_MEMBERS(M, C) M(C, enable, RefInteger)

#define CECFG_PROXY_WEB_MEMBERS(M, C) M(C, profile, ScannerProfile)

// Has the same single member as the web node, yet is a class with its own type code, so the two
// stay distinct types.
#define CECFG_PROXY_EMAIL_MEMBERS(M, C) M(C, profile, ScannerProfile)

#define CECFG_MDM_MEMBERS(M, C) M(C, settings, PluginsMdmSettings)

#define CECFG_MDM_SETTINGS_MEMBERS(M, C)                                                     \
  M(C, enabled, RefInteger)                                                                  \
  M(C, syslog_class, RefInteger)                                                             \
  M(C, hostname, RefString)                                                                  \
  M(C, port, RefInteger)                                                                     \
  M(C, certificate, PluginsMdmSettingsCertificate)                                           \
  M(C, ca_certificates, RefArray<RefString>)                                                 \
  M(C, certificate_revocation_list, RefArray<PluginsMdmSettingsCertificateRevocationList>) \
  M(C, verify_peer, RefInteger)

// The kind picks the factory that builds a member. Data and password are therefore made as
// RefSecretString and not as RefString; keep that kind when changing these entries.
#define CECFG_MDM_CERTIFICATE_MEMBERS(M, C) \
  M(C, data, RefSecretString)               \
  M(C, password, RefSecretString)           \
  M(C, type, RefInteger)

// Arrays nest here: the settings hold an array of these nodes, and each node holds an array of
// serial number and date entries.
#define CECFG_MDM_CRL_MEMBERS(M, C) \
  M(C, issuer, RefString)           \
  M(C, data, RefArray<PluginsMdmSettingsCertificateRevocationListData>)

#define CECFG_MDM_CRL_DATA_MEMBERS(M, C) \
  M(C, serial_number, RefString)         \
  M(C, revocation_date, RefInteger)

// This entry closes a loop: Plugins, PluginsSva, PluginsSvaVmDefaults, which is a CeConfiguration,
// and Plugins again. The types allow it because a node holds pointers to its members, not the
// members themselves.
#define CECFG_SVA_MEMBERS(M, C) M(C, vm_defaults, PluginsSvaVmDefaults)

// --- the classes: X(class, type code, member list) ---

#define CECFG_CLASSES(X)                                                                     \
  X(ScannerProfileSettingsActionAv, 6, CECFG_ACTION_AV_MEMBERS)                             \
  X(ScannerProfileSettingsTsLimits, 7, CECFG_TS_LIMITS_MEMBERS)                             \
  X(ScannerProfileSettingsTsTargets, 8, CECFG_TS_TARGETS_MEMBERS)                           \
  X(LocalizedString, 9, CECFG_LOCALIZED_STRING_MEMBERS)                                     \
  X(NotifiedUsers, 10, CECFG_NOTIFIED_USERS_MEMBERS)                                        \
  X(ScannerProfileSettingsEml, 11, CECFG_EML_MEMBERS)                                       \
  X(ScannerProfileSettingsOndemand, 12, CECFG_PROFILE_ONDEMAND_MEMBERS)                     \
  X(ScannerProfileSettingsAvCreate, 13, CECFG_AV_CREATE_MEMBERS)                            \
  X(ScannerProfileSettings, 14, CECFG_PROFILE_SETTINGS_MEMBERS)                             \
  X(ScannerProfileBase, 15, CECFG_PROFILE_MEMBERS)                                          \
  X(CeConfiguration, 16, CECFG_ROOT_MEMBERS)                                                \
  X(DaemonSettingsSyslog, 17, CECFG_SYSLOG_MEMBERS)                                         \
  X(DaemonSettingsGlobalScannerApplication, 18, CECFG_GLOBAL_SCANNER_APPLICATION_MEMBERS)   \
  X(DaemonSettingsGlobalScanner, 19, CECFG_GLOBAL_SCANNER_MEMBERS)                          \
  X(DaemonSettingsExcludesFiles, 20, CECFG_EXCLUDES_FILES_MEMBERS)                          \
  X(DaemonSettingsExcludes, 21, CECFG_EXCLUDES_MEMBERS)                                     \
  X(DaemonSettings, 22, CECFG_DAEMON_SETTINGS_MEMBERS)                                      \
  X(Daemon, 23, CECFG_DAEMON_MEMBERS)                                                       \
  X(PluginsFacSettingsEvents, 24, CECFG_FAC_EVENTS_MEMBERS)                                 \
  X(PluginsFacSettingsCleanFileCache, 25, CECFG_FAC_CLEAN_FILE_CACHE_MEMBERS)               \
  X(PluginsFacSettings, 26, CECFG_FAC_SETTINGS_MEMBERS)                                     \
  X(PluginsFac, 27, CECFG_FAC_MEMBERS)                                                      \
  X(PluginsProxyUrl, 28, CECFG_PROXY_URL_MEMBERS)                                           \
  X(PluginsProxyProtoscanHttp, 29, CECFG_PROTOSCAN_HTTP_MEMBERS)                            \
  X(PluginsProxyProtoscanCommon, 30, CECFG_PROTOSCAN_COMMON_MEMBERS)                        \
  X(PluginsProxyProtoscan, 31, CECFG_PROTOSCAN_MEMBERS)                                     \
  X(PluginsProxyWeb, 32, CECFG_PROXY_WEB_MEMBERS)                                           \
  X(PluginsProxyEmail, 33, CECFG_PROXY_EMAIL_MEMBERS)                                       \
  X(PluginsProxy, 34, CECFG_PROXY_MEMBERS)                                                  \
  X(PluginsMdmSettingsCertificateRevocationListData, 35, CECFG_MDM_CRL_DATA_MEMBERS)        \
  X(PluginsMdmSettingsCertificateRevocationList, 36, CECFG_MDM_CRL_MEMBERS)                 \
  X(PluginsMdmSettingsCertificate, 37, CECFG_MDM_CERTIFICATE_MEMBERS)                       \
  X(PluginsMdmSettings, 38, CECFG_MDM_SETTINGS_MEMBERS)                                     \
  X(PluginsMdm, 39, CECFG_MDM_MEMBERS)                                                      \
  X(PluginsSva, 40, CECFG_SVA_MEMBERS)                                                      \
  X(Plugins, 41, CECFG_PLUGINS_MEMBERS)                                                     \
  X(ScanOndemand, 42, CECFG_SCAN_ONDEMAND_MEMBERS)                                          \
  X(ScanStartup, 43, CECFG_SCAN_STARTUP_MEMBERS)                                            \
  X(Scan, 44, CECFG_SCAN_MEMBERS)

// Position of key among keys, or -1; evaluated at compile time.
constexpr int cecfg_key_position(const char *const *keys, int count, const char *key) {
  for (int i = 0; i < count; ++i) {
    int c = 0;
    while (keys[i][c] && keys[i][c] == key[c]) ++c;
    // Equal here means that both texts end at the same index, so a prefix is no match. Looking for
    // "action_as_spam", the key "action_as" stops at index 9 with NUL against '_', and the search
    // goes on.
    if (keys[i][c] == key[c]) return i;
  }
  // In an accessor this trips the static_assert, so a key missing from the list stops the build
  // instead of reading slot -1.
  return -1;
}

// All names are declared first because the class list is not in order of use: CeConfiguration
// stands before Daemon, Plugins and Scan, which its accessors return.
#define CECFG_FORWARD(Name, code, MEMBERS) class Name;
CECFG_CLASSES(CECFG_FORWARD)
#undef CECFG_FORWARD
class ScannerProfile;
// The hand-written kinds are not in the class list, so the forward pass does not cover them.
class ScanOndemandTreeScannerProfile;
class PluginsSvaVmDefaults;

// The comma after the last key is allowed in an initialiser list, so the member lists need no
// special last entry.
#define CECFG_KEY_TEXT(C, key, Kind) #key,
#define CECFG_ACCESSOR_DECLARE(C, key, Kind) Kind *key() const;

// The number of slots follows from the keys, so Plugins with its four members gets four.
// Constructors and destructor are protected: outside code makes objects through the factories,
// while a derived class can hand its own type code to the constructor. The table has no size here
// because the source file defines it with one closing entry more than there are keys.
#define CECFG_DECLARE_CLASS(Name, code, MEMBERS)                           \
  class Name : public RefCeCfg {                                           \
   public:                                                                 \
    static constexpr i32 kTypeCode = code;                                 \
    static constexpr const char *kKeys[] = {MEMBERS(CECFG_KEY_TEXT, Name)}; \
    static const RefCeCfgMember kMembers[];                                \
    static Name *NewFromJson(const json_t *v);                             \
    static Name *NewCopy(const Name *src);                                 \
    MEMBERS(CECFG_ACCESSOR_DECLARE, Name)                                  \
                                                                           \
   protected:                                                              \
    Name(const json_t *v, i32 type_code);                                  \
    Name(const Name &src);                                                 \
    ~Name() override;                                                      \
                                                                           \
   private:                                                                \
    RefCeCfgBase *slots_[std::size(kKeys)];                                \
  };
CECFG_CLASSES(CECFG_DECLARE_CLASS)
#undef CECFG_DECLARE_CLASS
#undef CECFG_ACCESSOR_DECLARE

// The engine-side state built for one scanner profile. Counted, so that a
// rebuilt profile whose settings did not change can keep the state of the
// profile it replaces; it goes with the last profile holding it.
class CeCfgCtx {
 public:
  // Virtual because Unref deletes through this base, while the state itself belongs to a derived
  // class.
  virtual ~CeCfgCtx() = default;
  // Relaxed is enough: the caller already holds a reference, so the object cannot go away
  // meanwhile, and nothing else is published by the count.
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    // fetch_sub gives the count before the decrement, so 1 means this was the last reference.
    // Release and acquire together make the writes of the other holders visible before the object
    // is deleted.
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  // Starts at 1 for the creator, whose reference SetCtx takes over. When a second profile shares
  // the state the count is 2, and it takes two Unref calls to delete it.
  std::atomic<i32> refs_{1};
};

// A scanner profile: members "name" and "settings", plus its context, which
// never comes from JSON and is never copied.
class ScannerProfile : public ScannerProfileBase {
 public:
  // Hides the 15 of ScannerProfileBase; the JSON constructor below passes this code up to the
  // base.
  static constexpr i32 kTypeCode = CECFG_TYPE_SCANNER_PROFILE;
  // Must be declared again here. Without it the member tables would quietly pick up the inherited
  // factory and build a ScannerProfileBase, which the accessors would then cast to ScannerProfile.
  static ScannerProfile *NewFromJson(const json_t *v);
  static ScannerProfile *NewCopy(const ScannerProfile *src);

  // Lends the pointer without counting it, so a caller that keeps it needs a Ref of its own. Null
  // until SetCtx.
  CeCfgCtx *GetCtx() const { return ctx_; }
  // Takes over the caller's reference; only where GetCtx gives none.
  void SetCtx(CeCfgCtx *ctx) { ctx_ = ctx; }
  // The name text; an unset or non-string name reads as "".
  const char *NameText() const;

 private:
  explicit ScannerProfile(const json_t *v) : ScannerProfileBase(v, kTypeCode) {}
  // Leaves ctx_ at its null default, so a copy starts without a context even when src has one.
  ScannerProfile(const ScannerProfile &src) : ScannerProfileBase(src) {}
  ~ScannerProfile() override;

  CeCfgCtx *ctx_ = nullptr;
};

// Orders two profiles by name, byte-wise.
int ScannerProfile_cmp(const ScannerProfile *a, const ScannerProfile *b);
// A profile's name against a plain text, byte-wise.
int ScannerProfile_cmp_name(const ScannerProfile *profile, const char *name);

// The on-demand profile list: every profile in JSON order, and a name index
// in which the later of two equal names wins.
class ScanOndemandTreeScannerProfile : public RefArray<ScannerProfile> {
 public:
  // As with ScannerProfile, this hides the inherited factory, so that the slot under "ondemand"
  // holds an object that has the name index.
  static ScanOndemandTreeScannerProfile *NewFromJson(const json_t *v);
  static ScanOndemandTreeScannerProfile *NewCopy(const ScanOndemandTreeScannerProfile *src);

  // The profile of that name, or none.
  ScannerProfile *FindByName(const char *name) const;

 private:
  explicit ScanOndemandTreeScannerProfile(const json_t *v);
  ScanOndemandTreeScannerProfile(const ScanOndemandTreeScannerProfile &src);
  ~ScanOndemandTreeScannerProfile() override;
  void BuildIndex();

  // The index stands beside the array and does not replace it. With profiles "a", "b", "a" the
  // array has three elements, and FindByName("a") gives the third.
  btree *index_ = nullptr;
};

// The guest-machine defaults: a whole configuration with its own type code.
// Guest policies nest these as deep as their JSON goes, so a chain of them is
// built one level after the other, never by recursion.
class PluginsSvaVmDefaults : public CeConfiguration {
 public:
  // The members are those of CeConfiguration, whose code is 16; the separate code lets guest
  // defaults be told from a root configuration.
  static constexpr i32 kTypeCode = 5;
  // Hides the factory of CeConfiguration. The member table of PluginsSva calls this one, which
  // gives the nested object its own class and code.
  static PluginsSvaVmDefaults *NewFromJson(const json_t *v);
  static PluginsSvaVmDefaults *NewCopy(const PluginsSvaVmDefaults *src);

 protected:
  // Protected and not private, because RefZvsVm derives from this class and builds its tree
  // through this constructor.
  explicit PluginsSvaVmDefaults(const json_t *v) : CeConfiguration(v, kTypeCode) {}
  PluginsSvaVmDefaults(const PluginsSvaVmDefaults &src) : CeConfiguration(src) {}
};

// Gives a scanner profile its engine-side context, read with the settings
// of global. The scanning layer owns contexts, so it installs this for the
// profiles of guest policies; until then they get none.
using ProfileCtxAttach = void (*)(ScannerProfile *profile, const CeConfiguration *global);
// Call this before making guest configurations, because RefZvsVm::New uses whatever is installed
// at that moment. The attach is a plain function pointer without a user argument, so it has just
// the profile and the configuration to work from.
void cecfg_set_profile_ctx_attach(ProfileCtxAttach attach);

// The configuration of one protected guest machine and its policy hash (at
// most 40 characters are kept).
class RefZvsVm : public PluginsSvaVmDefaults {
 public:
  // Forty characters and the closing NUL.
  static constexpr size_t kPolicyHashSize = 41;
  // Its on-access profile and then each on-demand profile get a context
  // through the installed attach, with the new object as their global
  // configuration. When an attach throws, the object is not made and the
  // exception reaches the caller.
  static RefZvsVm *New(const json_t *policy, const char *policy_hash);

  // Points into the object itself, so the text is valid only as long as the object is.
  const char *PolicyHash() const { return policy_hash_; }

 private:
  // Private, so that outside code goes through New and cannot miss the step that gives the
  // profiles their contexts. The base constructor sets the type code, so these objects carry 5
  // like other guest defaults.
  RefZvsVm(const json_t *policy, const char *policy_hash);

  char policy_hash_[kPolicyHashSize];
};

// The position is a constant, so a call is a single array read: the keys of Plugins are fac,
// proxy, mdm and sva, and mdm() reads slots_[2]. The cast holds because the table entry for the
// same key names the same Kind. The pointer is borrowed, with no reference taken, and callers
// check it for null, as cecfg_global_scanner does at each level.
#define CECFG_ACCESSOR_DEFINE(C, key, Kind)                                                \
  inline Kind *C::key() const {                                                            \
    constexpr int position = cecfg_key_position(kKeys, std::size(kKeys), #key);            \
    static_assert(position >= 0);                                                          \
    return static_cast<Kind *>(slots_[position]);                                          \
  }
#define CECFG_DEFINE_ACCESSORS(Name, code, MEMBERS) MEMBERS(CECFG_ACCESSOR_DEFINE, Name)
// Has to stay below the hand-written classes: the casts to ScannerProfile,
// ScanOndemandTreeScannerProfile and PluginsSvaVmDefaults do not compile while those are only
// declared.
CECFG_CLASSES(CECFG_DEFINE_ACCESSORS)
#undef CECFG_DEFINE_ACCESSORS
#undef CECFG_ACCESSOR_DEFINE

// "daemon.settings.global_scanner" of a configuration; null when the
// configuration or any level on the way is missing.
const DaemonSettingsGlobalScanner *cecfg_global_scanner(const CeConfiguration *config);
// Its "enabled": off when missing.
bool cecfg_scanning_enabled(const CeConfiguration *config);
