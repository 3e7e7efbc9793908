// The views that exist now, as the settings thread may reach them: the
// pointers are set and cleared, and the views changed by other threads,
// only under views_lock. The drawing thread draws without it.
#pragma once

#include <mutex>

class Menu;
class SummView;

extern std::mutex views_lock;
extern SummView *current_summary;
// The management view's menu while one is shown.
extern Menu *current_menu;
