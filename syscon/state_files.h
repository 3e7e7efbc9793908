// The console's small state files (the vShield connection file, the
// installed operating-system update version, the VM settings marks, the
// template number), the vShield registration state worked out from them,
// and the loaded network configuration files.
#pragma once

#include <mutex>
#include <string>

#include "syscon/sysconfig.h"

constexpr const char kTemplateFile[] = "/etc/zorv_template";
constexpr const char kNetworkFile[] = "/etc/sysconfig/network";
constexpr const char kEthFile[] = "/etc/sysconfig/network-scripts/ifcfg-eth0";

// Taken from the start-up run of the VM settings script; empty when absent.
extern std::string vshield_addr, vshield_auditor_uname, vshield_auditor_psw;
extern std::mutex vshield_info_lock;

enum RegistrationState : int {
  REGISTRATION_UNKNOWN = 0,
  REGISTERED = 1,
  NOT_REGISTERED = 2,
  VSHIELD_UNREACHABLE = 3,
};
extern int registered_to_vshield;
extern int os_template_version;

extern sysconfig_list *net_settings;
extern sysconfig_list *eth_settings;

// The three lines of "vshield_info" in the cache directory; false when it
// cannot be opened. Missing or empty lines give empty texts.
bool vshield_info_read(std::string *address, std::string *user, std::string *password);
// Removes the file when all three are empty; else writes the address and,
// when both are given, the user and the password (mode 0600, replaced by
// rename).
bool vshield_info_write(const std::string &address, const std::string &user,
                        const std::string &password);
// Runs the script's status question and stores its answer.
void check_vshield_registration(const std::string &address, const std::string &user,
                                const std::string &password);
// Works the state out again when forced or asked for; the known address.
std::string refresh_registration_state(bool force);

// "os_update.ver" in the cache directory, replaced by rename; the old file
// stays when the new one cannot be written whole.
bool os_update_version_write(const char *version);
// Adds line (with its line feed) to "$HOME/.vm_set" unless it is there.
void vm_set_add_line(const char *line);
// The number on the first line of path when only a line feed or the end
// follows it, else 0.
int read_template_number(const char *path);
// Loads both network files again; ends the console (71) when one fails.
void reload_network_settings();

// A directory of the install-directory record with name appended.
std::string cache_file_path(const char *name);
