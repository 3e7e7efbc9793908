// Category question names: a URL escaped into DNS labels of at most 63
// characters, shortened to the DNS name limit, followed by the access token
// and the service zone; and the text encodings the client uses.
#pragma once

#include <string>

#include "platform/types.h"

// The question name for url: its escaped labels, token, "a", "a", zone.
std::string category_query_name(const std::string &token, const std::string &zone,
                                const std::string &url);
// The label sequence of an already percent-decoded text.
std::string escape_url_labels(const std::string &text);
// Appends the label (then emptied) to name, splitting it into pieces that
// end in "_-0" so that no label exceeds 63 characters.
void append_label(std::string &name, std::string &label);

// RFC 4648 base32, lower case, without fill characters.
void base32_encode(const std::string &in, std::string &out);
// Lower-case hex of len bytes and a NUL into out (2 * len + 1 bytes).
void hex_encode(const u8 *data, int len, char *out);
// Four lower-case hex digits of the CRC-16/CCITT-FALSE of text.
std::string crc16_text(const std::string &text);
