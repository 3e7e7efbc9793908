// Fixtures of the profile and snapshot tests: the scanning module's entry
// wrapped by a recorder of the settings calls (safe for concurrent calls),
// with the recorded calls as readable lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/scan/scan_testutil.h"

namespace profile_test {

// Guards scan_test::shim() while scanners are made and dropped on many
// threads.
std::mutex &shim_lock();

// The recorded calls as lines: "template 0x..." for 4028, "0xID=value" for
// every property set (integers in decimal, texts quoted, name lists joined
// with ":"), "init" for 4029 and "destroy" for 4004 of a scanner's handle.
std::vector<std::string> recorded_lines();

// Counts of recorded calls of code.
int recorded(u32 code);

}  // namespace profile_test
