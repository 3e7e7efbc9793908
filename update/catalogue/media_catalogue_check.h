// Checks that an installation medium is complete and unchanged: the signed
// catalogue at its root lists every file with the Base64 text of its
// SHA-512 digest, one "path:digest" entry per line.
#pragma once

#include "platform/types.h"

// 1 when root + "/media.catalogue" verifies against the built-in key and
// every listed file matches its digest, else 0. No listed file is opened
// before the signature holds.
int media_catalogue_check(const char *root);

// The listed-files half over an already verified payload: 1 when every
// entry matches, else 0. Lines end at LF, CR is ignored, a line is cut into
// pieces of at most 511 characters; an entry naming an absolute path or one
// with a ".." component, or whose path exceeds 1023 characters, fails.
int media_catalogue_check_entries(const char *root, const u8 *payload, u32 payload_length);
