// The settings forms' check-box reactions.
#include "syscon/widgets/reactions.h"

#include "platform/install_type.h"
#include "syscon/widgets/console_flags.h"

namespace {

// Carries a check box's new state over to the widgets behind the user pointer and draws them at
// once. The password and proxy reactions also ask whether a setting is enforced, and then keep the
// fields disabled whatever the box says. The user pointer is cast without a check, so each
// reaction must be set up with the type it expects.
bool ProxySettingEnforced() {
  // One enforced setting out of the four is enough to disable the proxy fields as a whole.
  for (const char *name : {"server_address", "port", "username", "password"})
    if (console_setting_enforced(name)) return true;
  return false;
}

void EnableAndDraw(Widget *widget, bool enabled) {
  widget->SetEnabled(enabled);
  widget->Draw();
}

}  // namespace

void react_show_typed_text(CheckBox *box, void *user) {
  auto *edit = static_cast<EditBox *>(user);
  edit->SetMasked(!box->checked);
  edit->Draw();
}

void react_enable_when_unchecked(CheckBox *box, void *user) {
  EnableAndDraw(static_cast<Widget *>(user), !box->checked);
}

void react_enable_when_checked(CheckBox *box, void *user) {
  EnableAndDraw(static_cast<Widget *>(user), box->checked);
}

void react_log_access_password(CheckBox *box, void *user) {
  EnableAndDraw(static_cast<Widget *>(user), box->checked && !console_setting_enforced("ssh_password"));
}

void react_update_kinds(CheckBox *, void *user) {
  auto *form = static_cast<UpdateKindsForm *>(user);
  // Without an install type both kinds count as off, which disables the proxy section.
  bool product = zorvs_itype && zorvs_itype->appliance_upg_enabled;
  bool system = zorvs_itype && zorvs_itype->appliance_sys_upg_enabled;
  bool updates = (product && form->product_updates->checked) ||
                 (system && form->system_updates->checked);
  if (console_setting_enforced("use")) {
    form->proxy_section->SetEnabled(false);
    form->proxy_fields->SetEnabled(false);
  } else {
    // The section goes first: Panel::SetEnabled reaches every child, so it would overwrite the
    // state of fields nested in it if it came second.
    form->proxy_section->SetEnabled(updates);
    form->proxy_fields->SetEnabled(updates && form->proxy->checked && !ProxySettingEnforced());
  }
  form->proxy_section->Draw();
}

void react_proxy_use(CheckBox *box, void *user) {
  EnableAndDraw(static_cast<Widget *>(user), box->checked && !ProxySettingEnforced());
}
