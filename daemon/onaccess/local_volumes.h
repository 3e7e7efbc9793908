// The on-access agent type and the list of local volumes that start-up
// reads.
#pragma once

// "fac", "kac", "preload", "dac" or none, from "plugins.fac".
const char *fac_agent_type_from_settings();
// The process-wide list of local volumes: built, printed (and freed), freed.
void local_volumes_build();
void local_volumes_print();
void local_volumes_free();
