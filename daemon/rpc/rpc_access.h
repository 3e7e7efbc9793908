// What a client without privileges may do through the configuration RPC:
// call the reading methods only, and see settings with their secrets
// (passwords, keys, certificates) masked.
#pragma once

// Whether request_text calls one of the reading methods: values and
// defaults, value flags, enumeration tables. A batch or unparsable text is
// not.
bool rpc_request_is_read_only(const char *request_text);

// Whether a settings member of that name holds a secret. name may be a
// dotted path; its last part decides.
bool settings_member_is_secret(const char *name);

// The JSON text answer with every string value of a secret member replaced
// by a mask, as a new heap text (free() it); none when answer is not JSON.
char *settings_mask_secrets(const char *answer);
