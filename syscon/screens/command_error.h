// The error box that shows what a failed program printed.
#pragma once

#include "platform/buffer.h"
#include "syscon/widgets/screen.h"

// title and text, then the output's detail line (command_error_detail), or
// "Unknown error has occured" without output; runs until OK or Escape.
void show_command_error(Screen *view, const char *title, const char *text, buffer *output);

// The daemon did not take the settings at path: nothing changed.
void show_store_refused(Screen *view, const char *path);
