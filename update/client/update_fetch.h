// Fetching update.ver for a context: from an explicit server or a weighted
// choice of the default servers with a fail-safe server, following [VER],
// and keeping the server group's list as the new default servers.
#pragma once

#include <cstddef>

struct UpdateContext;

// The cache copy of a server's update.ver: the update directory, the
// scheme and "_" (or "file_" for "//" addresses), the host part, then
// "/update.ver", every ":" past the first two characters made "_". False
// when the address has neither form or names no plain directory.
bool upd_server_cache_file(const char *update_dir, const char *address, char *out, size_t size);

// update.ver from server (none: the options' server) into upd.ver, or from
// the default servers for "AUTOSELECT" and "auto": 0, 4098 when every
// server tried failed, 4100 when the file is neither a version archive nor
// copyable. use_cache lets a server answer "not modified" to the cache copy.
int upd_fetch_from_server(UpdateContext *context, const char *server, int use_cache);
// Follows upd.ver's [VER] "ver": 0 (also without one) or 4612.
int upd_fetch_redirected(UpdateContext *context);
// The whole fetch of a run with the context's options; the result is also
// kept in the context. 4614 when the host asks to stop after a fetch from an
// explicit server outside the default servers.
int upd_fetch_update_ver(UpdateContext *context, int allow_switch);
