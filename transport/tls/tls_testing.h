// Test seam of the TLS binding: the library names it tries.
#pragma once

// NULL-terminated name lists tried in order for libcrypto and libssl; NULL
// restores the defaults. Takes effect at the next acquire.
void tls_library_set_names_for_testing(const char *const *crypto, const char *const *ssl);
