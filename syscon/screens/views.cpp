// The current views and their lock.
#include "syscon/screens/views.h"

std::mutex views_lock;
SummView *current_summary = nullptr;
Menu *current_menu = nullptr;
