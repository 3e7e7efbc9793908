// The failed-program box.
#include "syscon/screens/command_error.h"

#include <string>

#include "syscon/text_checks.h"
#include "syscon/widgets/dialog.h"

// Builds two error boxes: one reduces a failed program's output to its detail line, the other
// names the settings path that was not saved.
void show_command_error(Screen *view, const char *title, const char *text, buffer *output) {
  MessageBox box;
  box.Init(view, title, text, 1u << BUTTON_OK, BUTTON_OK, ERROR_MBOX_ATTRS, 40, 60, false);
  box.AddBlank();
  if (!output) {
    box.AddText("Unknown error has occured");
  } else {
    // Copied by length, so that c_str() can supply the terminating zero.
    const std::string whole(BufferData(output), BufferLength(output));
    box.AddText(command_error_detail(whole.c_str()).c_str());
  }
  box.Run();
  box.Destroy();
}

void show_store_refused(Screen *view, const char *path) {
  const std::string text = std::string("The settings \"") + path + "\" were not saved";
  show_error_box(view, "Settings not saved", text.c_str());
}
