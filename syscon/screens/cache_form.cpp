// "Configure cache": the scan-cache server's size, port and key, shown in
// the status pane and changed through a form.
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "syscon/console_settings.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/text.h"

void cache_status(void *, MenuItem *row, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  int entries = 0, port = 0;
  {
    std::shared_lock<std::shared_mutex> lock(scache_cfg_lock);
    if (console_scache_cfg) {
      entries = console_scache_cfg->cache_entries;
      port = console_scache_cfg->port;
    }
  }
  const bool enabled = row->enabled.load() != 0;
  const AttrPair attrs = view->StatusAttrs();
  const int width = view->StatusWidth();
  view->ClearStatus();
  view->AddStatus(new Text(enabled ? "Configure Zorv Trove Cache settings" : ENFORCED_SETTING_TEXT,
                           attrs.enabled, width, 0));
  view->AddStatus(new Space(0, 1));
  view->AddStatus(new Label("Current settings:", attrs));
  char size_text[32], port_text[16];
  snprintf(size_text, sizeof size_text, "%d items", entries);
  snprintf(port_text, sizeof port_text, "%d", port);
  auto *names = new Panel(&view->windows, AlignLeft, false,
                          {new Label("Cache size:", attrs), new Label("Listening port:", attrs)});
  auto *values = new Panel(&view->windows, AlignLeft, false,
                           {new Label(size_text, attrs), new Label(port_text, attrs)});
  view->AddStatus(new Panel(&view->windows, AlignLeft, true, {new Space(4, 1), names, new Space(1, 1), values}));
  if (!console_is_login_console && enabled) {
    char command[64];
    snprintf(command, sizeof command, "iptables -I INPUT -p udp --dport %d -j ACCEPT", port);
    view->AddStatus(new Space(0, 2));
    view->AddStatus(new Text("WARNING: When changing listening port you may need to adjust Your "
                             "system's firewall to allow UDP communication on the specified port, "
                             "e.g. using iptables:",
                             attrs.enabled, width, 0));
    view->AddStatus(new Space(0, 1));
    view->AddStatus(new Text(command, attrs.enabled, width, 0));
  }
  view->ShowStatus();
}
