// Rename tracking of the on-access scans that are kept for a later re-scan.
#pragma once

// Periodic task: drops the kept requests and renames that left the window
// of recent events.
void rename_clean();
