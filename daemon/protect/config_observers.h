// Creation and release of the protection plug-ins' configuration observers,
// called by the daemon's observer registry.
#pragma once

#include "platform/types.h"

void ce_media_attach();
void ce_media_release();
void ce_spamlog_attach();
void ce_spamlog_release();
// The proxy-agent plug-in with its observers; the first wave sets
// first_wave, the second requires the scanner engine's proxy capability.
void proxy_agent_init(u8 first_wave);
void proxy_agent_release();
