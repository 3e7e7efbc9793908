// The mirror as it stands until it is built: it never serves, so a run
// turns mirror work off and selects nothing for it.
#include "update/client/mirror.h"

int CMirror::Init(UpdateContext *) { return -1; }

void CMirror::SelectComponents(UpdateContext *) {}

void CMirror::Publish(UpdateContext *) {}

void CMirror::DeleteSuperseded(UpdateContext *) {}

void CMirror::Clear() {}
