// Install-type records: what an installation offers, selected at start-up
// by the product code of the package-id files; and the package-id record.
#pragma once

#include "platform/install_dirs.h"
#include "platform/types.h"

struct install_type {
  i32 type;
  const char *product_info;
  const char *product_info_short;
  u32 product_id;
  const char *product_name;
  u32 package_word1;
  u32 package_word2;
  u32 localization_version;  // build number
  bool sched_tasks_server;
  bool sched_task_logs_enabled;
  bool sched_task_sscan_login_enabled;
  bool sched_task_sscan_engine_enabled;
  bool sched_task_sscan_engine_disabled;
  bool sched_task_update_login_enabled;
  bool sched_task_weekly_scan;
  const char *default_syslog_class;
  bool default_quarantine_enabled;
  const char *default_onaccess_ctl_incl;
  bool default_splashscreen_enabled;  // also printed as default_dock_enabled
  i32 default_num_threads;
  i32 parental_type;  // 1 parental control, 2 web control
  bool firewall_enabled;
  bool network_monitor_enabled;
  bool protoscan_enabled;
  bool zal_enabled;
  bool questionnaire_enabled;
  bool disk_detection_enabled;
  bool support_form_enabled;
  bool version_check_enabled;
  u32 default_section_id;
  bool show_password_enabled;
  bool use_system_locale;
  bool show_help_enabled;
  bool show_zorv_auth_enabled;
  bool onaccess_enabled;
  bool manage_users_enabled;
  bool context_menu_enabled;
  bool show_eula_enabled;
  const char *default_ondemand_root;
  const char *default_fac_agent_type;
  u32 veltra_app_type;
  bool scan_tray_report_enabled;
  bool cloud_enabled;
  bool ovr_enabled;  // remote-administration entries in the support form's lists
  bool disklog_for_server_installation;
  bool gtw_enabled;
  bool mlx_enabled;
  bool provides_mirror;
  bool product_shows_mirror;
  bool provides_mirror_pcu;
  char product_code[32];
  char package_text1[64];
  u32 package_word3;
  char package_text2[64];
  bool package_flag;
  bool vgn_enabled;
  bool update_account_enabled;
  bool restricted_user_enabled;
  u64 minimal_update_interval;
  u64 treshold_value_for_non_mirrors_updates;
  const char *scheduler_tasks_user_for_external_cmd;
  u32 update_kind;
  const char *failsafe_url;
  const char *privileged_groups;
  // Components switched off in this installation, in the order of the
  // program-components file.
  bool program_components_disabled_fac;
  bool program_components_disabled_scan;
  bool program_components_disabled_devctl;
  bool program_components_disabled_pfw;
  bool program_components_disabled_web_protection;
  bool program_components_disabled_email_protection;
  bool program_components_disabled_antispam;
  bool program_components_disabled_parental;
  bool agent_enabled_proxy;
  bool pfw_enabled;
  i32 default_product;
  bool gui_enabled;
  bool gui_status_msg_livecd_enabled;
  const char *version_check_product_type;
  u32 users_list_db;
  bool antispam_offered;
  u32 devctl_kind;                  // 1 removable-media control, 2 device control
  bool program_components_enabled;  // disabled flags come from the components file
  bool unix_fw_offered;
  bool sva_enabled;
  bool use_shared_memory_scan;
  i32 default_clean_file_cache;
  bool scache_enabled;
  bool scache_client_enabled;
  const char *ce_product;
  bool zvs_console_enabled;
  bool scanner_enabled;
  bool is_appliance;
  bool appliance_upg_enabled;
  bool appliance_sys_upg_enabled;
  bool appliance_flag1;
  bool appliance_flag2;
  const char *product_name_upd;
  bool update_modules_at_start;  // a module update at every scanner start
};

// The current record; NULL when none was selected.
extern install_type *zorvs_itype;

// Product types that have a built-in record.
enum : i32 {
  ITYPE_TROV = 7,   // the cache server installed on a host
  ITYPE_TROVA = 8,  // the appliance
};

// The built-in record 0 (TROV) or 1 (TROVA); NULL for other indexes.
install_type *itype_record_at(int index);
// The built-in record of a product type, or NULL.
install_type *itype_record_by_type(int type);
// The fixed default record (a scanner product), for selection flag 1.
install_type *itype_default_record();

// Package-id record: 256 bytes, little-endian, found by its magic within the
// first 4096 bytes of a package-id file.
struct __attribute__((packed)) package_id_record {
  char magic[8];  // "ZPKGID1"
  char product_code[32];
  u8 random[8];
  u64 created;
  u32 package_word1;
  u32 package_word2;
  u32 format_version;  // PKGID_FORMAT_VERSION
  u32 build;
  char package_text1[64];
  u32 package_word3;
  char package_text2[64];
  u32 flag_word;
  u8 zero[48];
};
static_assert(sizeof(package_id_record) == 256, "package-id records are 256 bytes");

enum : u32 { PKGID_FORMAT_VERSION = 0x10205 };
extern const char pkgid_magic[8];

// 1 and the record in out when path holds one within its first 4096 bytes,
// else 0.
int pkgid_read(const char *path, package_id_record *out);
// The product type of a product code (prefix match in a fixed order); 0 for
// unknown codes.
int pkgid_product_type(const char *code);

// The record that the package-id files select (flags 1: the fixed default
// record). Without pkgid2_path the files are info_dir's "pkgid" and "pkgid2";
// with it info_dir is the first file itself. NULL without info_dir or when
// the type has no record.
install_type *itype_select(const char *info_dir, const char *pkgid2_path, int flags);
// itype_select of the "info" directory under dirs' eetc slot; NULL for NULL.
install_type *itype_from_install_dirs(const install_dirs *dirs);
// With info_dir selects zorvs_itype; then points the translator at locale_dir
// with the record's product names and selects the language's plural rule.
void install_type_init(const char *locale_dir, const char *info_dir, const char *pkgid2_path,
                       int flags);
// When the record takes its disabled-component flags from the components
// file, clears them and reads them from the default file.
void itype_reload_components(install_type *record);

// --- package-id files (package_id.cpp) ---

// Writes one package-id record with the current time and 8 bytes of
// /dev/random to standard output: 0; 1 when it could not be written; 2 when
// /dev/random failed (nothing written then). Texts are cut to fit.
int pkgid_write(const char *code, u32 word1, u32 word2, u32 build, const char *text1, u32 word3,
                const char *text2, u32 flagword);
// Copies the installed "info/pkgid" (when "info/pkgid2" exists beside it)
// or else fallback to dest, replacing it: qor_file_copy's result.
int pkgid_copy(const install_dirs *dirs, const char *fallback, const char *dest);
// 1 when "<dir>/info/pkgid3" starts with the two numbers a and b.
int pkgid3_matches(const char *dir, int a, int b);

// The platform name of a package platform code, "unknown" for others.
const char *platform_name_for_code(const char *code);
// "32bit", "64bit", "multi" (MAC) or "unknown" by what text contains.
const char *platform_bitness_word(const char *text);

// Expands template (placeholders as in expand_named_placeholders) with the
// fields of an install-type record: the one the package-id files in
// pkgid_dir select when pkgid_dir is not empty, else record, else the
// current or installed one. A new buffer, or NULL without a record.
struct buffer;
buffer *itype_expand_template(const char *tmpl, install_type *record, const char *pkgid_dir,
                              install_dirs *dirs);
