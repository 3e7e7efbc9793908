// One version in both forms; the words are the ones the host service hands
// to modules, so the two cannot drift apart.
#include "engine/host/engine_api_version.h"

#include "engine/services/system_services.h"

namespace {

constexpr u16 kWords[4] = {1, 2, 5, 0};
static_assert(kHostApiVersion == (u64{kWords[0]} | u64{kWords[1]} << 16 | u64{kWords[2]} << 32 |
                                  u64{kWords[3]} << 48),
              "the announced words are the host service's");

}  // namespace

const char *engine_api_version() { return "1.2.5"; }

const u16 *engine_api_version_words() { return kWords; }
