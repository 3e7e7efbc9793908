// What the console does to the system and asks of it: network restart,
// shutdown and reboot as detached commands, the re-execution of the
// installed console, an interface's addresses and the product title.
#pragma once

#include <cstddef>

// Each starts its command detached and returns whether it started; the
// command's own result is not awaited. Run by argument vector: ifdown
// eth0, then ifup eth0 when ifdown succeeded; shutdown -h or -r now.
bool restart_network();
bool system_halt();
bool system_reboot();

// Replaces the process by the installed console with "--no-reexec";
// returns only when that fails.
void syscon_reexec();
[[noreturn]] void sleep_forever();

// The last IPv4 and IPv6 address of ifname as new strings (free()), or
// NULL; either output may be NULL.
void netif_addresses(const char *ifname, char **ipv4, char **ipv6);

// "Zorv Trove Cache Server, version 1.2.5.<build>" and, on the appliance,
// " T<template>".
void syscon_version_string(char *buf, size_t size);
