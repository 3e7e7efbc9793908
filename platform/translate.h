// Localisable texts: "IDUS_<id>|<default text>" turned into the text to show.
#pragma once

// The translation of the message's id, or its default text, with the
// product names substituted. The result is cached for the life of the
// process: the same message always gives the same pointer. A message
// without a bar is a programming error and aborts.
const char *translate_ids(const char *message);

// Binds the text domain to locale_dir (when given), sets the product names
// (when given) and drops every cached translation.
void translate_set_domain(const char *locale_dir, const char *product_name,
                          const char *product_name_short);

// Selects plural rule 0..11; other values leave the rule unchanged.
void translate_set_plural_rule(int rule);
