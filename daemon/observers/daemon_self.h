// The scanner's requests to itself, dispatched like any client's: sent on
// the scanner's own client connection once it exists, only counted before.
#pragma once

#include "platform/types.h"

// Sends length bytes of one request: 0, or -1 when it could not be sent.
int daemon_self_send(const void *request, u32 length);
// The type word (word 1) of the last request sent; 0 before any.
u32 daemon_self_last_type();
// How many requests were sent.
u32 daemon_self_sent_count();
