// Rendering of a report: the template expanded with the period's sums for
// one domain, and its threat table with one row per threat line.
#pragma once

#include <string>

#include "platform/types.h"

// Expands template for the days from start's to end's day key (exclusive)
// under root into *out: 0, or 70 (with its event) when the period holds no
// recorded scan or a table start marker has no end marker.
int report_render(const std::string &root, const char *tmpl, const char *domain, const char *mail,
                  i64 start, i64 end, std::string *out);
