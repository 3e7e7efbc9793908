// Texts handed to child programs: percent-encoding and the proxy variable.
#pragma once

#include "platform/buffer.h"

// A new buffer: "!'()*-._", digits and ASCII letters as they are, every
// other byte as "%" and two upper-case hexadecimal digits.
buffer *url_percent_encode(const char *text);

// A new buffer "http_proxy=http://<user>:<password>@<host>:<port>" with
// user, password and host percent-encoded, host being address without a
// leading "http://"; NULL for a NULL or empty address.
buffer *proxy_env_string(const char *address, const char *user, const char *password,
                         unsigned port);
