// The functions registered under type id 0. A value of no known type can be
// neither read nor written, so both fail quietly: printing here would land in
// the middle of the console's screen or a command tool's output.
#include "schema/registry.h"

int SettingsTypeUnknown(json_t **, void *, int) {
  return -1;
}

int SettingsTypeUnknown(json_t **, const void *, int) {
  return -1;
}

int SettingsTypeUnknown(void *, void *, int) {
  return 0;
}
