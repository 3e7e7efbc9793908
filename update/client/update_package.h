// Update packages (".zup"): finding their header and payload, checking the
// payload's length and CRC and the maker's signature.
#pragma once

#include <cstddef>

#include "platform/types.h"

// The largest package the check reads; downloads stop there too.
constexpr u64 kUpdMaxPackageBytes = u64{512} << 20;

// payload_out chooses the mode: none reads the header only;
// UPDATE_PACKAGE_CHECK_ONLY checks the whole package; a path checks it and
// writes the payload there. header_out (may be none) is emptied, then gets
// the path of a temporary file holding the header, which the caller
// deletes. Results: 0, 4113 cannot be opened, 4114 not a package or
// damaged, 4353 signature not accepted, or another code of the package check.
int update_package_unpack(const char *package, const char *payload_out, char *header_out,
                          size_t header_out_size, int skip_signature);

// The payload_out of the check-only mode.
inline const char *const UPDATE_PACKAGE_CHECK_ONLY = reinterpret_cast<const char *>(-1);

// Whether a failed check condemns the package itself, rather than this
// side (a temporary or payload file that could not be written, no memory):
// such a package never installs and is not worth keeping.
bool update_package_refused(int result);
