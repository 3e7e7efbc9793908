// Presentation mode: while a full-screen program runs, the scanner holds
// back what would interrupt the user.
#pragma once

// Periodic task: brings the presentation-mode state up to date.
void presentation_mode_update();
