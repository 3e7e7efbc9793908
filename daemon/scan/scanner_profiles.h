// Scanner profiles on the engine side: every profile of a settings snapshot
// carries a context holding an engine scanner prepared from its settings,
// and a scan request's client picks its profile.
#pragma once

#include "daemon/settings/cecfg_catalogue.h"
#include "engine/host/engine_instance.h"
#include "engine/scan/engine_scanner.h"
#include "platform/types.h"

// Exit status when the engine refuses a prepared scanner.
constexpr int kInitPacketExitStatus = 74;

// The engine scanner of one profile and the generation it was built in.
// Every context takes the next value of one process-wide counter, so caches
// keyed by the generation start empty for every rebuilt profile.
class ScannerProfileCtx : public CeCfgCtx {
 public:
  // With a profile, a loaded engine (ug_zorvs_scanner) and a global
  // configuration, prepares an engine scanner from the profile's settings
  // and global's per-application settings; otherwise, or when the engine
  // does not take the settings template, there is no scanner. When the
  // engine refuses the finished scanner the process ends with
  // kInitPacketExitStatus, without its exit handlers.
  ScannerProfileCtx(const ScannerProfile *profile, const CeConfiguration *global);
  ~ScannerProfileCtx() override;

  i32 Generation() const { return generation_; }
  EngineScanner *Scanner() const { return scanner_; }

 private:
  i32 generation_;
  EngineScanner *scanner_ = nullptr;
};

// Gives profile a new context unless it has one.
void scanner_profile_attach(ScannerProfile *profile, const CeConfiguration *global);
// The profile's context, its engine scanner, its generation; none (0) for
// a profile without context.
ScannerProfileCtx *scanner_profile_ctx(const ScannerProfile *profile);
EngineScanner *scanner_profile_scanner(const ScannerProfile *profile);
i32 scanner_profile_generation(const ScannerProfile *profile);

// Client ids and subtypes the profile choice knows.
enum : u32 {
  kClientOndemand = 0x2000100,
  kClientGui = 0x200010F,
  kClientOnaccess = 0x2000114,
  kClientProxy = 0x2000115,
  kClientStartup = 0x2000119,
  kClientCoordinator = 0x2000121,
  kProxyMailFirst = 0x202010A,
  kProxyMailLast = 0x202010B,
  kProxyWebFirst = 0x2030101,
  kProxyWebLast = 0x2030102,
  kSelectStartupFlag = 0x2000,
};

// The profile of cfg that a client's scan uses, or none: none without a
// configuration and for a client no rule names. name (none or "" for no
// name) picks an on-demand profile.
ScannerProfile *select_scanner_profile(const CeConfiguration *cfg, u32 client_id, u32 subtype,
                                       const char *name, u32 flags);
