// Which names of a quarantine owner may name a folder below the quarantine
// base, and whose name a scan's quarantine owner is.
#pragma once

// Whether name can name an owner's folder below the quarantine base: one
// plain name, not empty, without '/', neither "." nor "..".
bool quar_plain_owner_name(const char *name);

// The quarantine owner of a scan: the user the request names when a
// privileged peer (access level above 0) names one plain name, else the
// peer's own user name (none when it has none).
const char *quar_scan_owner(const char *requested, bool privileged_peer, const char *peer_user);
