// On-access device selection at start-up.
#include "daemon/onaccess/onaccess_device.h"

#include <sys/stat.h>

#include <cstring>

#include "daemon/onaccess/fac_observers.h"

// Each call sets all four values afresh. The dazuko values stay 0 unless the agent type is "dac";
// then exactly one flavour flag becomes 1, depending on whether the dazukofs control node is a
// character device.
const char *ug_fac_agent_type;
int ug_support_dazuko;
u8 ug_use_dazukofs;
u8 ug_use_dazuko2;

void onaccess_device_select() {
  ug_fac_agent_type = fac_agent_type_from_settings();
  ug_support_dazuko = 0;
  ug_use_dazukofs = 0;
  ug_use_dazuko2 = 0;
  struct stat st;
  const bool dazukofs = stat("/dev/dazukofs.ctrl", &st) == 0 && S_ISCHR(st.st_mode);
  if (ug_fac_agent_type && strcmp(ug_fac_agent_type, "dac") == 0) {
    ug_support_dazuko = 1;
    ug_use_dazukofs = dazukofs;
    ug_use_dazuko2 = !dazukofs;
  }
}
