// The status routines and actions of the management menu's rows, in the
// menu's callback form: user is the menu, argument the CfgView (none for
// "Lock screen" and "Exit console").
#pragma once

#include <string>

#include "syscon/widgets/menu.h"

// "Configure network".
void network_status(void *menu, MenuItem *row, void *view);
void network_action(void *menu, MenuItem *row, void *view);
// "Configure cache".
void cache_status(void *menu, MenuItem *row, void *view);
void cache_action(void *menu, MenuItem *row, void *view);
// "vShield registration".
void vshield_status(void *menu, MenuItem *row, void *view);
void vshield_action(void *menu, MenuItem *row, void *view);
// "Change administrator password" (its status text is the menu's own).
void admin_password_action(void *menu, MenuItem *row, void *view);
// "Configure updates" (its status text is the menu's own).
void updates_action(void *menu, MenuItem *row, void *view);
// "Perform appliance update".
void appliance_update_status(void *menu, MenuItem *row, void *view);
void appliance_update_action(void *menu, MenuItem *row, void *view);
// "Reset ZAL configuration".
void agent_reset_status(void *menu, MenuItem *row, void *view);
void agent_reset_action(void *menu, MenuItem *row, void *view);
// "Access system logs".
void system_logs_status(void *menu, MenuItem *row, void *view);
void system_logs_action(void *menu, MenuItem *row, void *view);

// The licensing notices file's text, cut after 65,535 bytes; false (the
// failure logged) when it cannot be opened or read.
bool licensing_notices_read(const char *path, std::string *text);
