// Check-box reactions of the settings forms: each gets the toggled box and
// the user pointer it was set up with.
#pragma once

#include "syscon/widgets/controls.h"
#include "syscon/widgets/panel.h"

// user: an EditBox, masked exactly while the box is unchecked.
void react_show_typed_text(CheckBox *box, void *user);
// user: a Widget, enabled while the box is unchecked / checked.
void react_enable_when_unchecked(CheckBox *box, void *user);
void react_enable_when_checked(CheckBox *box, void *user);
// user: the password field; enabled when checked and ssh_password is free.
void react_log_access_password(CheckBox *box, void *user);

struct UpdateKindsForm {
  CheckBox *proxy;
  CheckBox *product_updates;
  CheckBox *system_updates;
  Panel *proxy_section;
  Panel *proxy_fields;
};
// user: an UpdateKindsForm.
void react_update_kinds(CheckBox *box, void *user);
// user: the proxy fields panel; enabled when checked and no proxy setting
// is enforced.
void react_proxy_use(CheckBox *box, void *user);
