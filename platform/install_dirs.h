// The install-directory record: one path per slot, each the root prefix
// followed by the slot's fixed install path; empty slots hold no path.
#pragma once

enum install_dir_slot : int {
  INSTALL_DIR_BIN = 0,
  INSTALL_DIR_LIB = 1,
  INSTALL_DIR_SBIN = 2,
  INSTALL_DIR_EBASE = 3,
  INSTALL_DIR_ECACHE = 4,
  INSTALL_DIR_EDUMP = 5,
  INSTALL_DIR_EETC = 6,
  INSTALL_DIR_ELIB = 7,
  INSTALL_DIR_ELOG = 8,
  INSTALL_DIR_ELOCALE = 9,
  INSTALL_DIR_ESHARE = 10,
  INSTALL_DIR_ERSRC = 11,
  INSTALL_DIR_SLOTS = 16,
};

struct install_dirs {
  char *slot[INSTALL_DIR_SLOTS];
};
