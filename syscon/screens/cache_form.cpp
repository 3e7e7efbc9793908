// "Configure cache": the scan-cache server's size, port and key, shown in
// the status pane and changed through a form.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "syscon/console_settings.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/command_error.h"
#include "syscon/screens/form_layout.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/widgets/console_flags.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/reactions.h"
#include "syscon/widgets/text.h"

// Shows the cache settings in the status pane and edits them in a form. Both routines reach
// console_scache_cfg under scache_cfg_lock and let go of it before the pane is drawn or the form
// runs, so a waiting user does not block other threads. The form therefore works on copies held in
// its fields and writes them back only after OK. The cache_enforce flags decide which fields can
// be changed.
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
  // Read once, so that the heading and the firewall hint agree even if update_menu_locks changes
  // the row meanwhile.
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
  // Names and values are two stacked columns set side by side, so the values line up whatever the
  // length of the names.
  auto *names = new Panel(&view->windows, AlignLeft, false,
                          {new Label("Cache size:", attrs), new Label("Listening port:", attrs)});
  auto *values = new Panel(&view->windows, AlignLeft, false,
                           {new Label(size_text, attrs), new Label(port_text, attrs)});
  view->AddStatus(new Panel(&view->windows, AlignLeft, true,
                            {new Space(4, 1), names, new Space(1, 1), values}));
  if (!console_is_login_console && enabled) {
    // The fixed text takes 43 characters and an int at most 11, so the command always fits: port
    // 65535 gives 48.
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

void cache_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  Dialog dialog;
  dialog.Init(view, "Configure Zorv Trove Cache settings",
              (1u << BUTTON_CANCEL) | (1u << BUTTON_OK), BUTTON_OK, SET_DIALOG_ATTRS, 0);
  NumBox *size, *port;
  EditBox *key;
  {
    // Held only while the fields take their starting values; without a configuration there is
    // nothing to edit.
    std::unique_lock<std::shared_mutex> lock(scache_cfg_lock);
    if (!console_scache_cfg) return;
    size = new NumBox(SET_DIALOG_EDITBOX_ATTRS, 20, console_scache_cfg->cache_entries, 1, 10000000);
    port = new NumBox(SET_DIALOG_EDITBOX_ATTRS, 20, console_scache_cfg->port, 1024, 65535);
    key = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 20, console_scache_cfg->hmac_key);
  }
  // The menu row locks only when all three settings are enforced, so the form can open with some
  // fields disabled.
  size->SetEnabled(!cache_enforce.cache_entries);
  port->SetEnabled(!cache_enforce.port);
  key->SetEnabled(!cache_enforce.hmac_key);
  auto *show =
      new CheckBox("Show password", false, SET_DIALOG_CBOX_ATTRS, react_show_typed_text, key);
  show->SetEnabled(key->enabled());
  auto *size_row = new Panel(&view->windows, AlignLeft, true,
                             {size, new Space(1, 1), new Label("items", SET_DIALOG_LABEL_ATTRS)});
  // There are four fields but three labels; form_columns gives the check box an empty label.
  dialog.content->Add(form_columns(&view->windows, {"Cache size:", "Listening port:", "Password:"},
                                   {size_row, port, key, show}));
  int choice;
  // An empty key would leave the cache's datagrams unauthenticated.
  while ((choice = dialog.Run()) == BUTTON_OK && !*key->GetText())
    show_error_box(view, "Invalid password", "Please enter a non-empty password");
  if (choice == BUTTON_OK) {
    {
      // The lock was free while the form was open, so the pointer has to be tested again.
      std::unique_lock<std::shared_mutex> lock(scache_cfg_lock);
      if (console_scache_cfg) {
        console_scache_cfg->cache_entries = static_cast<int>(size->value());
        console_scache_cfg->port = static_cast<int>(port->value());
        // The old key is overwritten before it is freed, so that it does not linger in the heap;
        // explicit_bzero is not optimised away as a plain memset could be.
        char *old = console_scache_cfg->hmac_key;
        console_scache_cfg->hmac_key = strdup(key->GetText());
        if (!console_scache_cfg->hmac_key) abort();
        if (old) explicit_bzero(old, strlen(old));
        free(old);
      }
    }
    // Called after the block above has released the lock.
    if (!store_scache_settings()) show_store_refused(view, "plugins.scache");
  }
  // Reached after Cancel as well as OK. The typed key is wiped while its box still exists, so this
  // must stay ahead of Destroy.
  key->Wipe();
  dialog.Destroy();
}
