// trov_syscon: the appliance's text-mode console. It takes its settings
// from the running daemon on a thread of its own, shows the summary, and
// on the appliance's own terminal applies the VM settings first.
#include <curses.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/translate/module_wrappers_install.h"
#include "platform/app_startup.h"
#include "platform/cmdline.h"
#include "platform/event_log.h"
#include "platform/event_log_args.h"
#include "platform/install_type.h"
#include "platform/translate.h"
#include "syscon/main/console_start.h"
#include "syscon/main/settings_thread.h"
#include "syscon/screens/view_cycle.h"
#include "syscon/state_files.h"
#include "syscon/system_routines.h"
#include "syscon/vmset.h"
#include "syscon/widgets/console_flags.h"

namespace {

// Brings the console up in a fixed order and takes it down again. Signals, start-up and the
// command line come first, then a re-execution that an option can suppress, and only then the
// settings thread, whose first load main waits for. On an appliance the VM settings run follows,
// and its result in startup is handed to run_view_cycle once curses is up. On the way out the
// timers are deleted, the settings loop is stopped and its thread joined before the shared vShield
// strings are cleared and settings_exit_code is consulted.
constexpr u32 kEventNoThread = 0x151000F8;
constexpr int kExitNoThread = 71;
constexpr int kExitNoColours = 69;

enum : unsigned { OPTION_NO_REEXEC = 0, OPTION_NO_CHECK_IF = 1 };

bool no_reexec = false;

void on_option(unsigned id, const cmdline_option *, const char *value, void *context) {
  if (id == OPTION_NO_REEXEC) {
    no_reexec = true;
  } else if (id == OPTION_NO_CHECK_IF) {
    console_no_check_if = true;
  } else {
    cmdline_handle_common_option(id, value, static_cast<const cmdline_context *>(context));
  }
}

void parse_command_line(int argc, char **argv) {
  // OPTION_NO_REEXEC is 0, the same id as the closing row, so the CMDLINE_HIDDEN bit and the name
  // are what set it apart in this table. on_option compares against the plain ids 0 and 1, without
  // that bit.
  const cmdline_option options[] = {
      {static_cast<int>(CMDLINE_HIDDEN | OPTION_NO_REEXEC), "no-reexec", nullptr, nullptr},
      {static_cast<int>(CMDLINE_HIDDEN | OPTION_NO_CHECK_IF), "no-check-if", nullptr, nullptr},
      {513, nullptr, nullptr, translate_ids("IDUS_LABEL_COMMON_OPTIONS|Common options:")},
      {'h', "help", nullptr, translate_ids("IDUS_CMDL_HELP|show help and quit")},
      {'v', "version", nullptr,
       translate_ids("IDUS_CMDL_VERSION|show version information and quit")},
      {0, nullptr, nullptr, nullptr},
  };
  cmdline_context ctx{argc,
                      argv,
                      options,
                      nullptr,
                      translate_ids("IDUS_SYSCON_DESC|${ProductName} System Console"),
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};
  cmdline_parse(argc, argv, options, on_option, &ctx);
}

void start_settings_thread(pthread_t *thread) {
  // pthread_create returns its error number and does not set errno, so the returned value is what
  // goes into the event.
  const int error = pthread_create(thread, nullptr, loop_run_thread, nullptr);
  if (error != 0) {
    EventLogArgErrno reason("Reason", error);
    event_log_write(EVENT_TARGETS_WRITER, EVENT_CLASS_ERROR, kEventNoThread, &reason);
    exit(kExitNoThread);
  }
  // A nonzero code means the settings did not load. The thread is joined without
  // stop_settings_loop, so it has to end by itself in that case or this join would block.
  if (const int code = wait_settings_loaded()) {
    pthread_join(*thread, nullptr);
    exit(code);
  }
}

// What the appliance's own terminal does once before the screens.
void apply_vm_settings(startup_script_result *startup, timer_t timers[3]) {
  printf("Applying VM settings, please wait...\n");
  // The script can take a while, so the message is flushed out first instead of waiting in the
  // stdio buffer.
  fflush(stdout);
  const bool scache = zorvs_itype && zorvs_itype->scache_enabled;
  startup->status = vmset_run(&startup->out, &startup->err, false, false, scache, VMSET_APPLY,
                              nullptr, nullptr, nullptr, nullptr, 0);
  startup->ran = true;
  reload_network_settings();
  os_template_version = read_template_number(kTemplateFile);
  // The default action of a real-time signal ends the process, so these three signals must be
  // handled or blocked before the timers start.
  timers[0] = start_interval_timer(SIGRTMIN + 1, 5000);
  timers[1] = start_interval_timer(SIGRTMIN + 2, 30000);
  timers[2] = start_interval_timer(SIGRTMIN + 3, 600000);
}

// No screen blanking and no kernel messages on the appliance's terminal.
void quiet_linux_console() {
  static const char *const kSetterm[] = {"/usr/bin/setterm", "-blank",    "0", "-powersave",
                                         "off",              "-powerdown", "0", nullptr};
  // Level 1 lets only emergency messages through to the console; the others still go to the kernel
  // log.
  static const char *const kDmesg[] = {"/bin/dmesg", "-n", "1", nullptr};
  run_argv(kSetterm);
  run_argv(kDmesg);
}

}  // namespace

int main(int argc, char **argv) {
  install_console_signals();
  module_wrappers_install();
  app_startup(argv[0], 1, 1, "", nullptr, 0);
  parse_command_line(argc, argv);
  // This has to follow parse_command_line, which sets no_reexec, and comes before the settings
  // thread or curses exist, so there is nothing to shut down first.
  if (!no_reexec) syscon_reexec();
  console_is_login_console = zorvs_itype && zorvs_itype->is_appliance;

  pthread_t settings_thread;
  start_settings_thread(&settings_thread);

  startup_script_result startup;
  timer_t timers[3];
  if (console_is_login_console) apply_vm_settings(&startup, timers);

  const char *term = getenv("TERM");
  const bool linux_console = term && strcmp(term, "linux") == 0;
  const bool palette = linux_console && load_zorv_palette();
  if (linux_console && console_is_login_console) quiet_linux_console();

  if (!start_curses(palette)) {
    // Curses is ended before the message is printed, so that it appears on the normal screen.
    endwin();
    fprintf(stderr, "trov_syscon: the terminal shows no colours\n");
    exit(kExitNoColours);
  }
  // Event lines on standard error would spoil the screen.
  log_zorvs_s.stderr_enabled = 0;

  if (!console_halting_flag && !console_terminate_flag) run_view_cycle(&startup);

  // The timers exist only if apply_vm_settings ran, so the deletion depends on the same flag;
  // otherwise the array holds no valid ids.
  if (console_is_login_console)
    for (timer_t timer : timers) timer_delete(timer);
  // The loop must be told to stop before the join, which waits for the thread to return.
  stop_settings_loop();
  pthread_join(settings_thread, nullptr);
  {
    std::lock_guard<std::mutex> lock(vshield_info_lock);
    vshield_addr.clear();
    vshield_auditor_uname.clear();
    vshield_auditor_psw.clear();
  }
  // A nonzero settings code ends the process even during a halt. Only with code 0 does a halt go
  // on to restore the terminal and sleep.
  if (const int code = settings_exit_code()) exit(code);
  if (!console_halting_flag) return 0;
  restore_terminal();
  sleep_forever();
}
