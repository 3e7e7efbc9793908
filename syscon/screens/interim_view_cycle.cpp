// Interim view cycle: the summary only; Enter shows it again until the
// management view exists.
#include "platform/install_type.h"
#include "syscon/screens/summary_view.h"
#include "syscon/screens/view_cycle.h"
#include "syscon/screens/views.h"
#include "syscon/widgets/console_flags.h"

// Frees the startup script's output, publishes a summary view through current_summary and runs it
// again each time Enter ends it, until another result or the terminate or halting flag stops the
// loop. Both changes of current_summary happen under views_lock, and the view is deleted while
// that lock is still held, so code that takes the lock never finds a pointer to a deleted view.
void run_view_cycle(startup_script_result *startup) {
  if (startup) {
    BufferFree(startup->out);
    BufferFree(startup->err);
    startup->out = startup->err = nullptr;
  }
  console_agent_refresh_flag = 1;
  SummView *view;
  {
    std::lock_guard<std::mutex> lock(views_lock);
    view = make_summary_view();
    current_summary = view;
  }
  view->Draw();
  int result;
  do {
    result = view->Run();
  } while (result == SUMMARY_ENTER && !console_terminate_flag && !console_halting_flag);
  std::lock_guard<std::mutex> lock(views_lock);
  current_summary = nullptr;
  delete view;
}
