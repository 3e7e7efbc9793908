// What the console reads of the management agent: its status page (rows of
// a key text followed by cells) and the product version in its
// configuration file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

constexpr const char kAgentStatusPage[] = "/var/log/zorv/Overseer/Agent/status.html";
constexpr const char kAgentConfigFile[] = "/etc/opt/zorv/Overseer/Agent/config.cfg";

// Reads at most size - 1 bytes of the page into buf, terminated; false
// when it cannot be opened or read.
bool agent_status_read(char *buf, size_t size, const char *path = kAgentStatusPage);
// The non-empty cell texts of key's row; false when the key is absent.
bool status_html_items(const char *page, const char *key, std::vector<std::string> *items);
// -1 key absent, 1 its row holds "OK" in any case, else 0.
int status_html_has_ok(const char *page, const char *key);
// "connected", "replication error", "certificate error", "connection
// error" or "Unknown", from a page (NULL: unreadable).
const char *agent_state_text(const char *page);
// The agent's "ProductVersion"; empty when there is none.
std::string agent_product_version(const char *path = kAgentConfigFile);
