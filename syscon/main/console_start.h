// The console's start-up helpers: signals and interval timers that drive
// the screen, programs run once at start, the Linux console's palette and
// the terminal's restoration at exit.
#pragma once

#include <ctime>

// The process flags' signal handlers; SIGINT, SIGQUIT, SIGHUP and SIGTSTP
// are ignored.
void install_console_signals();
// A monotonic timer that sends signal every ms milliseconds.
timer_t start_interval_timer(int signal, long ms);
// Runs argv[0] with argv and waits; failures are logged.
void run_argv(const char *const *argv);
// Replaces the first count colours of the console's map by triples
// (3 bytes each), saving the old 16 first when asked.
bool load_console_palette(unsigned char *save, const unsigned char *triples, int count);
// The console's own eight colours, the old map kept for restore_terminal.
bool load_zorv_palette();
// Sets up curses and its colour pairs; false on a terminal without colours.
bool start_curses(bool palette_loaded);
// The exit handler: ends curses and gives the console its colours back.
void restore_terminal();
