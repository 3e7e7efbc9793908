// Program-component upgrades: updpcu.ver, the catalogue of new versions of
// the product itself, the host's questions about them, and their download.
// This system holds no installer for them, so a downloaded upgrade is
// reported as not installable.
#pragma once

#include "platform/types.h"

struct UpdateContext;
struct UpdateOptions;
struct _COMPONENT_INFO;
class CListBase;

enum : int {
  PCU_NOT_INSTALLED = 3,        // Install without an installer
  PCU_FETCH_FAILED = 4612,      // update.ver could not be fetched for the address
  PCU_NO_FILE = 4114,           // update.ver names no updpcu.ver
  PCU_NO_TEMP_NAME = 4098,
  PCU_UNPACK_FAILED = 4100,
  PCU_NO_OPTIONS = 4865,
  PCU_NO_UPGRADE = 0x3fff,
  PCU_NOT_DOWNLOADED = 20489,   // no address, or the download failed
  PCU_REFUSED = 20496,          // the installer refused or is missing
};

class CPcuManager {
 public:
  CPcuManager() = default;
  virtual ~CPcuManager() = default;
  CPcuManager(const CPcuManager &) = delete;
  CPcuManager &operator=(const CPcuManager &) = delete;

  // Hands the chosen package to the installer: PCU_NOT_INSTALLED, as there
  // is none.
  int Install(UpdateContext *context, CListBase *packages, bool, const _COMPONENT_INFO &product,
              bool, bool);
};

// The product's own record: "<service id>_UNIX64_<language>" (64-bit
// context) or "_UNIX_", installed build from the context's version text,
// category 2.
void upd_product_record(const UpdateContext *context, const UpdateOptions *options,
                        _COMPONENT_INFO *out);
// Downloads updpcu.ver: 0, PCU_FETCH_FAILED, PCU_NO_FILE, PCU_NO_TEMP_NAME,
// PCU_UNPACK_FAILED or the transfer's code.
int upd_fetch_pcu_ver(UpdateContext *context);
// True when updpcu.ver offers the product a build above the installed one;
// its version text becomes the context's offered version.
bool upd_pcu_available(CPcuManager *pcu, UpdateContext *context, const UpdateOptions *options);
// Fetches the offered package (reusing one already in the update directory)
// and hands it to the installer: PCU_REFUSED (phase 0) in this system, else
// PCU_NO_OPTIONS, PCU_NO_UPGRADE, PCU_NOT_DOWNLOADED, PCU_NO_TEMP_NAME or
// the fetch's code.
int upd_pcu_install(CPcuManager *pcu, UpdateContext *context, const UpdateOptions *options);

// The host's program-component policy (kind 34): 0 when there is no
// callback.
long upd_ask_pcu_policy(const UpdateOptions *options);
// The component-version question (kind 35) with the offer kind and the
// version text; option bit 0x08 answers 0 and 0x04 answers 1 without
// asking; no callback declines. True when accepted.
bool upd_ask_component_version(const UpdateOptions *options, int offer, const char *version);
// The program-component notice (kind 36); skipped without a callback.
void upd_notify_pcu(const UpdateOptions *options, int first, int second);
