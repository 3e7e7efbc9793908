// Internationalised host names in URLs: every host label in "xn--" form
// decoded from Punycode to lower-case Unicode text in UTF-8, and a small
// holder of a URL in that form.
#pragma once

// A new copy of url (free it) whose "xn--" host labels are decoded and
// lower-cased (towlower of the process locale); none when a label does not
// decode, or when the host (after any user-info, up to the first '/', '?'
// or '#') is no DNS-sized name: a label over 63 characters or more than 253
// in all. Other labels, the user-info and the rest of the URL are copied as
// they are. The work is linear in the URL's length.
char *idn_host_decode(const char *url);

// A URL in decoded form: the decoded copy (owned) when idn_host_decode
// succeeds, else the caller's URL itself.
struct idn_url_holder {
  const char *text = nullptr;
  bool owned = false;
};

void idn_url_holder_set(idn_url_holder *holder, const char *url);
void idn_url_holder_release(idn_url_holder *holder);
