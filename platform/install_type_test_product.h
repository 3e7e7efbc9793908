// The test-only product row (builds with TROV_TEST_PRODUCTS): TROV with the
// scanner, for whole-daemon tests of what the shipped products leave out.
// Selected by the package-id product code "TROVT".
#pragma once

#include "platform/types.h"

constexpr i32 kItypeTrovTest = 9;
