// The contract between the loader image and the companion library it opens
// for one module kind. Companions are ordinary shared objects (C or C++, libc
// allowed) that export the two entries below under these names; both use the
// Microsoft x64 convention, like every call that crosses the module boundary.
//
// The loader opens a companion only after its bytes matched the SHA-256
// pinned for the kind in the image's signed table. One image serves one kind:
// after operation 3018 opened the companion, every operation code the loader
// does not answer itself goes to the companion's operation entry with the
// caller's arguments untouched.
//
// Several images in one process may open the same companion file, which the
// system loader maps once: keep state per handle, not in globals.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODULE_ABI __attribute__((ms_abi))

// The host's service entry (service number, then the service's arguments).
typedef uint32_t(MODULE_ABI *HostCallback)(uint32_t service, ...);

// Called for each operation 3018: kind and flags as the host sent them, the
// module directory (UTF-16, ending with the separator, valid for the call
// only), the host callback, and where the new handle goes. 0 or an error code.
typedef uint32_t(MODULE_ABI *CompanionOpen)(uint32_t kind, uint32_t flags,
                                            const uint16_t *module_dir, HostCallback callback,
                                            void **handle_out);
#define COMPANION_OPEN_SYMBOL "module_companion_open"

// Every other operation: its code and the variadic arguments the host passed
// (read them with __builtin_va_arg in the order the operation defines). May be
// called from many threads at once.
typedef uint32_t(MODULE_ABI *CompanionOperation)(uint32_t code, __builtin_ms_va_list args);
#define COMPANION_OPERATION_SYMBOL "module_companion_operation"

#ifdef __cplusplus
}
#endif
