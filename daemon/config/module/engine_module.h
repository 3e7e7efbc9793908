// The daemon's configuration-engine binding over the process's engine
// module wrapper: what every daemon process installs at start.
#pragma once

// Installs the module wrapper's calls as the daemon's engine binding.
void ce_engine_use_module();
