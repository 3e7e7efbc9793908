// The longest password the password forms accept.
#include "syscon/screens/password_limit.h"

#include <string>

#include "syscon/admin_password.h"
#include "syscon/widgets/dialog.h"
#include "syscon/widgets/text.h"

// Tells the user how long a password may be, and turns down one that is longer with an error box.
// Both texts take their number from kPasswordMaxBytes, so they follow the limit when it changes.
// The limit counts bytes, so a password with characters outside ASCII reaches it with fewer
// characters than the number suggests.
Widget *password_limit_note(int width) {
  const std::string limit = std::to_string(kPasswordMaxBytes);
  const std::string note =
      "Passwords can be up to " + limit + " bytes long (" + limit + " ASCII characters).";
  return new Text(note.c_str(), SET_DIALOG_LABEL_ATTRS.enabled, width, 0);
}

bool refuse_long_password(Screen *view, const char *title, const char *password) {
  if (password_fits(password)) return false;
  const std::string reason =
      "The password is longer than " + std::to_string(kPasswordMaxBytes) + " bytes";
  show_error_box(view, title, reason.c_str());
  return true;
}
