// Creation and release of the authentication observers, called by the
// daemon's observer registry.
#pragma once

void ce_pam_attach();
void ce_pam_release();
void ce_privileges_attach();
void ce_privileges_release();

class CERefCounterInterface;
// The observer of "daemon.settings.security.privileges"; none while not attached.
CERefCounterInterface *ce_privileges_observer();
