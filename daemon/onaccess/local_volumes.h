// The list of local volumes that start-up reads.
#pragma once

// The process-wide list of local volumes: built, printed (and freed), freed.
void local_volumes_build();
void local_volumes_print();
void local_volumes_free();
