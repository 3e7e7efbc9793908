// The one place where an allocation failure that cannot be reported to the
// caller ends the process.
#pragma once

// Reports the exhausted memory and aborts. Callers use it where running on
// without the allocation would lose data or corrupt state.
[[noreturn]] void qor_out_of_memory();
