// Presentation mode: while a full-screen program runs, the scanner holds
// back what would interrupt the user.
#pragma once

// Periodic task: brings the presentation-mode state up to date.
void presentation_mode_update();
// True while the last full-screen report of a client said that a program
// runs full screen.
bool fullscreen_mode_active();
