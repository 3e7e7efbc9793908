// Localisable texts: "IDUS_<id>|<default text>" turned into the text to show.
#pragma once

#include <cstddef>

// Name of the product's gettext text domain; every lookup names it.
extern const char *getstring_domain;

// The translation of the message's id, or its default text, with
// "${ProductName}" and "${ProductNameShort}" replaced by the product names.
// The result is cached until the next translate_set_domain: the same message
// always gives the same pointer, and the caller never frees it. The message
// must live as long as the process (the cache keeps the caller's pointer).
// A message without a bar is a programming error and aborts.
const char *translate_ids(const char *message);

// Binds the text domain to locale_dir (when given), sets the product names
// (when given; both are "PRODUCT" until then, and the pointers are kept, not
// copied) and drops every cached translation, so every text returned before
// becomes invalid. Meant for start-up, before other threads translate.
void translate_set_domain(const char *locale_dir, const char *product_name,
                          const char *product_name_short);

// Selects plural rule 0..11 (1 until set); other values leave it unchanged.
void translate_set_plural_rule(int rule);
int translate_plural_rule();

// Formats the form of a plural text ("IDUS_<id>|<form>|<form>...", translated
// as translate_ids does) that the current rule selects for n; a text with
// fewer forms uses its last one. The form is a printf format taking n as an
// unsigned long; one that would read anything else (a broken translation)
// gives n alone. A form other than the last is cut to 255 bytes. Returns out,
// always terminated within size.
char *translate_plural(const char *text, unsigned long n, char *out, size_t size);
