// "Configure updates": which appliance updates are installed and the proxy
// that fetches them.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/install_type.h"
#include "syscon/console_settings.h"
#include "syscon/screens/cfg_view.h"
#include "syscon/screens/command_error.h"
#include "syscon/screens/form_layout.h"
#include "syscon/screens/menu_rows.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/reactions.h"

// Edits two groups of settings in one dialog: the update switches in cfg and the proxy in
// proxy_cfg. Each group is copied under its own lock before the form is built, and neither lock is
// held while the dialog runs. The install type decides which update check boxes appear, and
// reactions tie them to the proxy section. OK writes both groups back and stores them one after
// the other; Cancel changes neither. The password box is wiped either way.
void updates_action(void *, MenuItem *, void *argument) {
  auto *view = static_cast<CfgView *>(argument);
  const bool product = zorvs_itype && zorvs_itype->appliance_upg_enabled;
  const bool system = zorvs_itype && zorvs_itype->appliance_sys_upg_enabled;
  int updates_enabled, system_upd_enabled;
  {
    std::shared_lock<std::shared_mutex> lock(cfg_lock);
    updates_enabled = cfg.updates_enabled;
    system_upd_enabled = cfg.system_upd_enabled;
  }
  ProxySettings proxy;
  {
    std::shared_lock<std::shared_mutex> lock(proxy_cfg_lock);
    proxy = proxy_cfg;
  }
  Dialog dialog;
  dialog.Init(view, "Change update settings", (1u << BUTTON_CANCEL) | (1u << BUTTON_OK), BUTTON_OK,
              SET_DIALOG_ATTRS, 0);
  // Starts with null pointers, so a check box the install type does not offer stays null. The
  // reactions are given this form's address, so it must outlive the dialog's run.
  UpdateKindsForm form = {};
  WindowList *windows = &view->windows;
  if (product) {
    form.product_updates = new CheckBox("Enable Zorv Trove Cache updates", updates_enabled != 0,
                                        SET_DIALOG_CBOX_ATTRS, react_update_kinds, &form);
    dialog.content->Add(form.product_updates);
  }
  if (system) {
    form.system_updates = new CheckBox("Enable operating system updates", system_upd_enabled != 0,
                                       SET_DIALOG_CBOX_ATTRS, react_update_kinds, &form);
    dialog.content->Add(form.system_updates);
  }
  dialog.content->Add(new Space(0, 1));
  auto *address = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 25, proxy.address.c_str());
  auto *port = new NumBox(SET_DIALOG_EDITBOX_ATTRS, 25, proxy.port, 1024, 65535);
  auto *user = new EditBox(SET_DIALOG_EDITBOX_ATTRS, false, 25, proxy.username.c_str());
  auto *password = new EditBox(SET_DIALOG_EDITBOX_ATTRS, true, 25, proxy.password.c_str());
  wipe_string(&proxy.password);
  auto *show =
      new CheckBox("Show password", false, SET_DIALOG_CBOX_ATTRS, react_show_typed_text, password);
  form.proxy_fields = form_columns(windows, {"Address:", "Port:", "User name:", "Password:"},
                                   {address, port, user, password, show});
  form.proxy = new CheckBox("Use proxy server for updates", proxy.use == 1, SET_DIALOG_CBOX_ATTRS,
                            react_proxy_use, form.proxy_fields);
  form.proxy_section = new Panel(windows, AlignLeft, false, {form.proxy, form.proxy_fields});
  dialog.content->Add(form.proxy_section);
  // Called by hand with no check box as the sender, and only now that proxy_section is set, to
  // bring the form into line with the starting values.
  react_update_kinds(nullptr, &form);

  if (dialog.Run() == BUTTON_OK) {
    {
      std::unique_lock<std::shared_mutex> lock(cfg_lock);
      // The product and system tests guard the null check boxes; a kind that is not offered keeps
      // its stored value.
      if (product) cfg.updates_enabled = form.product_updates->checked ? 1 : 0;
      if (system) cfg.system_upd_enabled = form.system_updates->checked ? 1 : 0;
    }
    if (!store_syscon_settings()) show_store_refused(view, "plugins.syscon");
    {
      std::unique_lock<std::shared_mutex> lock(proxy_cfg_lock);
      // The address, user name, password and port are written even when the proxy is switched off,
      // so they are there when it is switched on again.
      proxy_cfg.use = form.proxy->checked ? 1 : 0;
      proxy_cfg.address = address->GetText();
      proxy_cfg.username = user->GetText();
      wipe_string(&proxy_cfg.password);
      proxy_cfg.password = password->GetText();
      proxy_cfg.port = static_cast<int>(port->value());
    }
    if (!store_proxy_settings()) show_store_refused(view, "daemon.settings.proxy");
  }
  password->Wipe();
  dialog.Destroy();
}
