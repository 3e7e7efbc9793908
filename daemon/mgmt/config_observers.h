// Creation and release of the configuration observers of the management
// connector and the guest machines, called by the daemon's observer
// registry.
#pragma once

void ce_sva_attach();
void ce_sva_release();
void ce_mdm_attach();
void ce_mdm_release();
