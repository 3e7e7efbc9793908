// Interim cache, update and password forms: no action until the forms
// exist.
#include "syscon/screens/menu_rows.h"

void cache_action(void *, MenuItem *, void *) {}

void admin_password_action(void *, MenuItem *, void *) {}

void updates_action(void *, MenuItem *, void *) {}
