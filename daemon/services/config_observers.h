// Creation and release of the configuration observers of the system
// services, called by the daemon's observer registry.
#pragma once

struct _t_zorvs_scanner_;

void ce_syslog_attach();
void ce_syslog_release();
void ce_rollback_attach();
void ce_rollback_release();
void ce_proxy_attach();
void ce_proxy_release();
void ce_mirror_attach();
void ce_mirror_release();
void ce_update_attach();
void ce_update_release();
void ce_scache_attach();
void ce_scache_release();
void ce_appliance_attach();
void ce_appliance_release();
void ce_syscon_attach();
void ce_syscon_release();
// engine: where the process keeps its scanner engine, read at each change.
void ce_scache_client_attach(_t_zorvs_scanner_ *const *engine);
void ce_scache_client_release();
