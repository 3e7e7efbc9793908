// The session notification: tells every GUI client whether scans run, so
// that one offering an action after the last scan knows when it may act.
#pragma once

// Sends message 76 with the session activity mask in word 6 to every GUI.
void scan_activity_broadcast();
