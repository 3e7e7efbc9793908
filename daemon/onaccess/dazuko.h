// Registration of a thread with the kernel file-access device, so that the
// daemon's own file accesses are not handed back to it for scanning.
//
// No library for the device is available on this platform: registration
// always reports the device as absent, and a daemon configured for it
// stops at start-up instead of scanning unprotected.
#pragma once

struct DazukoRegistration;

// Registers the calling thread under group in mode ("r+": read and answer
// accesses). 0 with *registration set, or -1 with errno (ENODEV: no device).
int dazuko_register(const char *group, const char *mode, DazukoRegistration **registration);
// Ends a registration of the calling thread: 0, or -1 with errno.
int dazuko_unregister(DazukoRegistration *registration);
