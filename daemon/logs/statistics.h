// The scanners' statistics counters and their files.
#pragma once

// Saves every scanner's counters to its file and clears them.
void statistics_saveclr();
