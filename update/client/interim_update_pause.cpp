// Interim pause, rollback and backups: there is no context, so updates are
// never paused, nothing is restored or saved, and no settings are mapped.
#include "update/client/update_pause.h"

bool upd_pause_query(UpdateContext *, u32 *) { return false; }
int upd_pause_clear(UpdateContext *) { return 4865; }
int upd_rollback(UpdateContext *, u32) { return 4865; }
int upd_backup_modules(UpdateContext *) { return 4865; }

bool upd_plugin_settings_load(BackupSettings *, _XML_HANDLE *) { return false; }
bool upd_plugin_settings_save(const BackupSettings *, _XML_HANDLE *) { return false; }
