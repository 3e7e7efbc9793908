// Programs that use the engine modules call this before app_startup, which
// then creates the translation, configuration-engine and module-list
// wrappers (platform/ itself links none of the engine host).
#pragma once

void module_wrappers_install();
