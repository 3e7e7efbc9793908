// The longest password the password forms accept: the note that states it
// and the box that refuses a longer one before it is hashed or stored.
#pragma once

#include "syscon/widgets/screen.h"
#include "syscon/widgets/widget.h"

// The note for a form: how long a password can be, wrapped at width.
Widget *password_limit_note(int width);

// Shows why a password longer than the limit is refused, under title, and
// answers true; false for one that fits.
bool refuse_long_password(Screen *view, const char *title, const char *password);
