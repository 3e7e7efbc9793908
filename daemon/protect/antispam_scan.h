// The antispam pass over a scanned mail.
#pragma once

#include "platform/buffer.h"

// Runs the antispam engine over the mail file at path when antispam is
// installed and enabled, writes the antispam log record and appends its
// summary to notes, the scan-result text.
void antispam_scan(const char *path, buffer *notes);
