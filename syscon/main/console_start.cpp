// Signals, timers, start-up programs, palette and curses set-up.
#include "syscon/main/console_start.h"

#include <curses.h>
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/signals.h"
#include "syscon/widgets/console_flags.h"

namespace {

// Prepares the terminal and process for the console screen and undoes the terminal changes at
// exit. Signal handlers raise process flags, which an interval timer can trigger periodically
// through the same signals. load_zorv_palette keeps the old colour map in saved_map, and
// start_curses records whether that palette is in use and registers restore_terminal. The palette
// therefore has to be loaded before start_curses(true), or the exit handler would write back a map
// that was never read.
constexpr u32 kEventFork = 0x1510005F;
constexpr u32 kEventExec = 0x1510004F;
constexpr u32 kEventWait = 0x1510010D;
constexpr u32 kEventFailed = 0x151000D6;
constexpr u32 kEventOpen = 0x15100059;
// The child's exit status when execv returns, which lets the parent log a failed start apart from
// a program that ran and failed.
constexpr int kExecFailed = 70;
constexpr char kConsoleDevice[] = "/dev/console";
// Sixteen colours of three bytes each.
constexpr int kMapBytes = 48;

unsigned char saved_map[kMapBytes];
bool palette_loaded_flag = false;

// The handlers only raise a flag, because little else is allowed in signal context.
void on_terminate(int) { console_terminate_flag = 1; }
void on_resize(int) { console_resized_flag = 1; }
void on_ip_refresh(int) { console_ip_refresh_flag = 1; }
void on_agent_refresh(int) { console_agent_refresh_flag = 1; }
void on_repaint(int) { console_repaint_flag = 1; }

// Colour pairs 1 to 7 (foreground, background): with the console palette,
// and otherwise.
const short kPairsPalette[7][2] = {{0, 6}, {0, 7}, {7, 5}, {7, 0}, {5, 6}, {5, 4}, {6, 5}};
const short kPairsPlain[7][2] = {{0, 7}, {0, 7}, {7, 0}, {7, 0}, {0, 7}, {0, 6}, {7, 0}};

}  // namespace

// Ignored signals stay ignored across execv, so programs started by run_argv after this call
// ignore them too.
void install_console_signals() {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTSTP}) signal(sig, SIG_IGN);
  signal_install(SIGTERM, on_terminate, 1);
  signal_install(SIGWINCH, on_resize, 1);
  signal_install(SIGRTMIN + 1, on_ip_refresh, 1);
  signal_install(SIGRTMIN + 2, on_agent_refresh, 1);
  signal_install(SIGRTMIN + 3, on_repaint, 1);
}

// With ms = 1500 the timer gets 1 s and 500000000 ns, and first fires after one full period. With
// ms = 0 it stays disarmed.
timer_t start_interval_timer(int signal_number, long ms) {
  sigevent event{};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal_number;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) abort();
  itimerspec spec{};
  spec.it_value.tv_sec = ms / 1000;
  spec.it_value.tv_nsec = (ms % 1000) * 1000000;
  spec.it_interval = spec.it_value;
  if (timer_settime(timer, 0, &spec, nullptr) != 0) abort();
  return timer;
}

// argv must end with a null pointer, and argv[0] must be a path because execv does not search
// PATH.
void run_argv(const char *const *argv) {
  const pid_t child = fork();
  if (child < 0) {
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventFork, &reason);
    return;
  }
  if (child == 0) {
    execv(argv[0], const_cast<char *const *>(argv));
    // Only async-signal-safe calls in the child of a threaded process.
    _exit(kExecFailed);
  }
  int status = 0;
  pid_t waited;
  // A signal arriving during the wait, such as a timer's, must not abandon the child.
  do waited = waitpid(child, &status, 0);
  while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventWait, &reason);
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    EventLogArg cmd("Cmd", argv[0]);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR,
                    WEXITSTATUS(status) == kExecFailed ? kEventExec : kEventFailed, &cmd);
  }
}

// count may be at most 16, or the copy would overrun map. With count 8, 24 bytes change and
// colours 8 to 15 keep their values.
bool load_console_palette(unsigned char *save, const unsigned char *triples, int count) {
  const int fd = open(kConsoleDevice, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    EventLogArg file("File", kConsoleDevice);
    EventLogArgErrno reason("Reason", errno);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventOpen, &file, &reason);
    return false;
  }
  unsigned char map[kMapBytes];
  bool ok = ioctl(fd, GIO_CMAP, map) == 0;
  if (ok) {
    if (save) memcpy(save, map, sizeof map);
    memcpy(map, triples, static_cast<size_t>(3 * count));
    ok = ioctl(fd, PIO_CMAP, map) == 0;
  }
  close(fd);
  return ok;
}

bool start_curses(bool palette_loaded) {
  palette_loaded_flag = palette_loaded;
  initscr();
  cbreak();
  noecho();
  keypad(stdscr, TRUE);
  // Makes getch return at once when no key is waiting.
  nodelay(stdscr, TRUE);
  curs_set(0);
  if (!has_colors()) return false;
  start_color();
  const auto &pairs = palette_loaded ? kPairsPalette : kPairsPlain;
  // Pair 0 is reserved by curses, hence the index pair - 1.
  for (short pair = 1; pair <= 7; ++pair) init_pair(pair, pairs[pair - 1][0], pairs[pair - 1][1]);
  syncok(stdscr, TRUE);
  ESCDELAY = 25;
  atexit(restore_terminal);
  return true;
}

bool load_zorv_palette() {
  static const unsigned char kZorvConsColors[24] = {0,   0,   0,   170, 0,   0,   0,   170,
                                                    0,   170, 85,  0,   105, 184, 224, 55,
                                                    60,  66,  170, 170, 170, 255, 255, 255};
  return load_console_palette(saved_map, kZorvConsColors, 8);
}

void restore_terminal() {
  // A second call, after curses has ended and the colours are back, does nothing.
  if (isendwin() && !palette_loaded_flag) return;
  wbkgd(stdscr, 0);
  clear();
  refresh();
  endwin();
  if (palette_loaded_flag) {
    // All 16 colours go back; the null save keeps saved_map from being overwritten.
    load_console_palette(nullptr, saved_map, 16);
    palette_loaded_flag = false;
  }
}
