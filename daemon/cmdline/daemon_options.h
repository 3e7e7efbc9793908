// The daemon's command line: its option table, the two parse passes and
// what they record for start-up.
#pragma once

#include "daemon/cmdline/commands.h"
#include "platform/cmdline.h"
#include "platform/types.h"

// What the command line asks for; filled by the two passes, read by start-up.
struct daemon_options {
  Command *command;  // owned; a later command option replaces an earlier one
  char info[256];
  bool copyright;
  char *root_prefix;
  char *engine_base;
  bool dump_options;
  bool dump_volumes;
  bool product_name;
  char *pkgid_dir;
  bool desktops;
  bool print_install_dirs;
  bool destroy_pam_module;
  u8 wait_respond;
  char *report_template;
  char *report_mail;
  char *report_time_period;
  char *report_domain;
  bool report_clear;
  bool management_version;
  char *privileged_group_user;
  char *settings_dump_file;
};

extern daemon_options daemon_opts;
// "dumpcfg": start-up ends with status 0 after its install checks.
extern int dumpcfg;
// 1 for the manager role, 0 for the scanner and every one-shot run.
extern int ug_is_daemon_process;
// The scanner stops itself once at the start of its role.
extern char stop_scan_process;

// Parses argv against the daemon's table, calling callback for each option.
void daemon_parse_cmdline(int argc, char **argv, cmdline_callback callback);
// Pass 1: the root prefix, the engine base, the copyright flag and the role.
void option_pass1(unsigned id, const cmdline_option *row, const char *value, void *context);
// Pass 2: records the rest, builds the command, and ends the process for
// the options that act at once or are given bad values.
void daemon_option_handler(unsigned id, const cmdline_option *row, const char *value,
                           void *context);
// "dumpopt": standard input expanded with the install record's values to
// standard output (info names another record when not empty).
void dump_install_options(const char *info);

// Classes of "mdm-listener".
enum : u32 { MDM_LISTEN_REQ = 1, MDM_LISTEN_SEND = 2, MDM_LISTEN_BROADCAST = 4 };
