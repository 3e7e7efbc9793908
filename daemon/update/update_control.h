// Control of a running detection-module update.
#pragma once

// Asks the scanner engine to stop the update run in progress; nothing
// when no scanner engine exists.
void cancel_update();
