// The table of module names and versions of an instance: one row per kind,
// filled from the kind's own context, or from the scanner's for the rows
// the scanning engine reports (loader, engine data, archiver and others).
#include <cstring>

#include "engine/host/engine_instance.h"
#include "engine/host/engine_operations.h"
#include "platform/charset.h"
#include "platform/lasterr.h"

namespace {

// Keeps a row of name, version, build and date per module kind. An update takes a counted context
// from the instance's slot, builds the row in a local variable from what the context or its module
// reports, and copies it into the table under the exclusive info lock. Readers copy a row out
// under the shared lock, so they never meet a half-written one.
constexpr size_t kVersionChars = sizeof(EngineModuleInfo::version) - 1;
constexpr u32 kLoaderRow = 1;
constexpr u32 kHighestNamedKind = 43;

// Rows the scanner's context fills.
constexpr u32 kScannerRows[] = {1, 2, 3, 4, 5, 6, 24};

const char *kind_name(u32 kind) {
  switch (kind) {
    case 1: return "loader";
    case 2: return "veltra";
    case 3: return "engine";
    case 4: return "archiver";
    case 5: return "heuristic";
    case 6: return "cleaner";
    case 11: return "swat";
    case 18: return "translator";
    case 20: return "protoscan";
    case 21: return "parental";
    case 23: return "dblite";
    case 24: return "dravik";
    case 30: return "pelar";
    case 31: return "confeng";
    case 38: return "confeng2_vask";
    case 43: return "netprot";
    default: return "?";
  }
}

// The year takes the upper 16 bits, then month and day, so packed dates compare in calendar order:
// 15 March 2024 gives 0x07E8030F.
u32 packed_date(u16 year, u8 month, u8 day) { return u32{year} << 16 | u32{month} << 8 | day; }

void loader_row(const EngineContext *ctx, EngineModuleInfo *row) {
  size_t i = 0;
  // Stops one short of the field's size to leave room for the final zero; each UTF-16 unit outside
  // ASCII becomes a question mark.
  for (; i < kVersionChars && ctx->info.version[i]; ++i) {
    const u16 unit = ctx->info.version[i];
    row->version[i] = unit < 0x80 ? static_cast<char>(unit) : '?';
  }
  row->version[i] = 0;
  row->build = ctx->info.build;
  row->date = packed_date(ctx->info.year, ctx->info.month, ctx->info.day);
}

void module_row(EngineContext *ctx, u32 kind, EngineModuleInfo *row) {
  const u16 *version = nullptr;
  u32 build = 0, date = 0;
  // A refusal leaves the row with its name alone, version empty and numbers 0; fill_row still
  // marks it valid.
  if (engine_op_3024(ctx, kind, &version, nullptr, &build, &date, nullptr, nullptr) != 0) return;
  if (version) Utf16ToStr(version, row->version, sizeof row->version);
  row->build = build;
  row->date = date;
}

// Fills the row of kind from ctx (none leaves the version empty).
void fill_row(_t_zorvs_scanner_ *instance, u32 kind, EngineContext *ctx) {
  EngineModuleInfo row{};
  const char *name = kind > kHighestNamedKind ? "?" : kind_name(kind);
  // The terminator is not copied; the zeroed row supplies it.
  memcpy(row.name, name, strlen(name));
  if (ctx) {
    EngineThreadInstance scope(instance);
    if (kind == kLoaderRow) {
      loader_row(ctx, &row);
    } else {
      module_row(ctx, kind, &row);
    }
  }
  // Taken only now, so the module is not called with the table locked.
  std::unique_lock<std::shared_mutex> lock(instance->info_lock);
  instance->module_info[kind - 1] = row;
  instance->info_valid[kind - 1] = 1;
}

}  // namespace

void engine_module_info_update(_t_zorvs_scanner_ *instance, u32 kind) {
  if (!instance || kind == 0 || kind > kEngineInfoRows) return;
  if (kind == kEngineKindScanner) {
    // One use count spans all the scanner's rows, so they describe the same context even if the
    // slot is replaced meanwhile; without a context they get names only.
    EngineContext *ctx = engine_slot_acquire(&instance->contexts[kEngineKindScanner - 1]);
    for (u32 row : kScannerRows) fill_row(instance, row, ctx);
    engine_context_release(ctx);
    return;
  }
  if (kind == 1 || (kind >= 3 && kind <= 6)) return;  // filled through the scanner only
  EngineContext *ctx =
      kind <= kEngineKindCount ? engine_slot_acquire(&instance->contexts[kind - 1]) : nullptr;
  fill_row(instance, kind, ctx);
  engine_context_release(ctx);
}

int engine_module_info_get(_t_zorvs_scanner_ *instance, int index, EngineModuleInfo *out) {
  // Cleared before the checks, so a failed call leaves zeros in the caller's row.
  if (out) memset(out, 0, sizeof *out);
  if (!instance || !out || index < 0 || index >= static_cast<int>(kEngineInfoRows)) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_INVALID_ARG);
    return -1;
  }
  std::shared_lock<std::shared_mutex> lock(instance->info_lock);
  if (!instance->info_valid[index]) {
    qor_lasterr_set(QOR_KIND_OWN, QOR_E_NOTHING_TODO);
    return -1;
  }
  *out = instance->module_info[index];
  return 0;
}
