// The compatibility file's size bound, shared by the loader that reads it
// and the update client that fetches it: a longer file allows nothing, so
// nothing longer is ever put in its place. Included from C and C++.
#pragma once

enum { MODULE_COMPAT_BYTES = 4096 };
