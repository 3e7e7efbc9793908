// The scanner-profile contexts: the engine scanner prepared from a profile's
// settings in the engine's property order, and the profile a client uses.
#include "daemon/scan/scanner_profiles.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <string>

#include "engine/translate/translator.h"
#include "platform/buffer.h"
#include "platform/components.h"
#include "platform/event_log.h"
#include "platform/install_type.h"
#include "platform/lasterr.h"
#include "platform/oom.h"
#include "platform/placeholders.h"
#include "platform/translate.h"

namespace {

// Turns a scanner profile into a prepared engine scanner and picks the profile that serves a
// client's scan. The context constructor creates the scanner, applies the settings template, lets
// set_properties override single properties and then sets the init packet; a scanner that gets
// through all of this is kept in the context. A setting that is absent makes no call, so the
// template's value stands. The accessors read the context back through the profile and cope with
// its absence. Profile selection is separate: it walks the configuration tree and builds nothing.
// The generation counter is the one piece of state all contexts share.
std::atomic<i32> g_generation{0};

// Applied before any property is set, because the setters below write only what the profile states
// and rely on the template for the rest.
constexpr u32 kSettingsTemplate = 0x2020102;
constexpr u32 kEmlSubjectTemplate = 0xE17E1;
constexpr u32 kEmlHeaderTemplate = 0xE17E2;
constexpr u32 kEmlFootnoteClean = 0xE17DE;
constexpr u32 kEmlFootnoteInfected = 0xE17DF;
constexpr u32 kEmlFootnoteNotScanned = 0xE17E0;
constexpr u32 kEmlAspmHeaderModificationMask = 0x517E3;
constexpr u32 kAvScanSmart = 0x3178B;
constexpr u32 kAvScanCloud = 0x3178C;
constexpr u32 kAvScanObjBoots = 0x3177D;
constexpr u32 kAvCleanMode = 0x5177B;
constexpr u32 kProfileName = 0xE178D;
// Written both for an enabled subject change and for footnote type 1.
constexpr i32 kEmlModifyOn = 0x3002;
constexpr i32 kEmlFootnoteAppend = 0x2007;
// Third argument of engine_scanner_set_list, telling it which of the two lists the joined text
// replaces or fills.
constexpr i32 kExtensionList = 0;
constexpr i32 kExcludedExtensionList = 1;

// Where the text event of a refused init packet goes.
constexpr u32 kInitPacketTargets = 13;

const char *product_url() { return translate_ids("IDCUS_ZORV_WWW|http://www.zorv.com"); }
// Falls back to "" so the parameter tables below never carry a null text, whether the install type
// or its name is absent.
const char *product_name() {
  return zorvs_itype && zorvs_itype->product_name ? zorvs_itype->product_name : "";
}

// The placeholders the engine fills per message stay placeholders.
struct TemplateVariables {
  // Used for the subject and for the header template. "[%avstatus%] %virus%" becomes "[%STATUS%]
  // %VIRUSNAME%", while the product name and address are filled in right here. The NAMED_PARAM_END
  // entry closes the table, so a new parameter goes before it and the array size grows with it.
  named_param subject[6];
  // Used for the three footnotes. It knows version and log but not the status or virus parameters,
  // so a footnote text can't use those.
  named_param footnote[5];
  TemplateVariables()
      : subject{named_param_text("avstatus", "%STATUS%"),
                named_param_text("virus", "%VIRUSNAME%"),
                named_param_text("aspmstatus", "%ASPM_STATUS%"),
                named_param_text("product", product_name()),
                named_param_text("product_url", product_url()),
                {nullptr, NAMED_PARAM_END, {}}},
        footnote{named_param_text("version", "%VERSION%"), named_param_text("log", "%LOG%"),
                 named_param_text("product_url", product_url()),
                 named_param_text("product", product_name()),
                 {nullptr, NAMED_PARAM_END, {}}} {}
};

// A stored integer outside the property's range is left to the template
// rather than cut.
void set_int(EngineScanner *scanner, u32 id, const RefInteger *value) {
  // The check runs on the stored 64-bit value, before the cast: 4294967297 would otherwise turn
  // into 1.
  if (!value || value->Get() < INT32_MIN || value->Get() > INT32_MAX) return;
  engine_scanner_set_int(scanner, id, static_cast<i32>(value->Get()));
}

// Expands text with vars and sets the result as a string property. A null text makes no call,
// which differs from an empty text, which is still expanded and set. A null result from BufferCStr
// is treated as memory exhaustion.
void set_expanded(EngineScanner *scanner, u32 id, const char *text, const named_param *vars) {
  if (!text) return;
  buffer *expanded = expand_named_placeholders(nullptr, text, vars);
  const char *value = BufferCStr(expanded);
  if (!value) qor_out_of_memory();
  engine_scanner_set_string(scanner, id, value);
  BufferFree(expanded);
}

// Chooses between the translator's text and the user's own. The translator is asked only if
// use_default is non-zero and a text id is stored; when it has nothing for that id, the user text
// is the fallback. With neither text, set_expanded gets null and the property stays as the
// template left it.
void set_localized(EngineScanner *scanner, u32 id, const LocalizedString *text,
                   const named_param *vars) {
  if (!text) return;
  const RefInteger *use_default = text->use_default();
  const RefInteger *text_id = text->ids_of_default_text();
  char *translated = use_default && use_default->Get() && text_id
                         ? translator_get_text(static_cast<u32>(text_id->Get()))
                         : nullptr;
  const RefString *user_text = text->user_text();
  set_expanded(scanner, id, translated ? translated : user_text ? user_text->Get() : nullptr, vars);
  // The translator's text belongs to this function, so it is released after set_expanded has
  // finished with it; free accepts the null of the user-text path.
  free(translated);
}

// The non-empty texts of a list joined with ":".
std::string joined(const RefArray<RefString> *list) {
  std::string out;
  // A missing list gives "", the same as an empty one. The separator is added only once something
  // has been written, so "exe", "", "com" gives "exe:com" with no doubled colon.
  for (i32 i = 0; list && i < list->Count(); ++i) {
    const char *text = list->At(i)->Get();
    if (!text || !*text) continue;
    if (!out.empty()) out += ':';
    out += text;
  }
  return out;
}

// These three values come from the global configuration, not from the profile, so they are the
// same for all profiles attached with the same configuration.
void set_application(EngineScanner *scanner, const CeConfiguration *global) {
  const DaemonSettingsGlobalScanner *global_scanner = cecfg_global_scanner(global);
  const DaemonSettingsGlobalScannerApplication *application =
      global_scanner ? global_scanner->application() : nullptr;
  if (!application) return;
  set_int(scanner, kAvScanAppUnwanted, application->unwanted());
  set_int(scanner, kAvScanAppUnsafe, application->unsafe());
  set_int(scanner, kAvScanAppSuspicious, application->suspicious());
}

void set_limits(EngineScanner *scanner, const ScannerProfileSettingsTsLimits *limits) {
  if (!limits) return;
  set_int(scanner, kAvScanObjMaxSize, limits->obj_max_size());
  set_int(scanner, kAvScanArchiveMaxLevel, limits->archive_max_level());
  set_int(scanner, kAvScanArchiveMaxSize, limits->archive_max_size());
  set_int(scanner, kAvScanArchiveTimeout, limits->archive_timeout());
}

void set_mail(EngineScanner *scanner, const ScannerProfileSettingsEml *eml,
              const TemplateVariables &vars) {
  if (!eml) return;
  // Absent and false differ here: absent leaves the template's mask, false writes 0.
  if (const RefInteger *on = eml->subject_modification_enabled())
    engine_scanner_set_int(scanner, kAvEmlSubjectModificationMask, on->Get() ? kEmlModifyOn : 0);
  if (const RefString *subject = eml->subject_template())
    set_expanded(scanner, kEmlSubjectTemplate, subject->Get(), vars.subject);
  set_int(scanner, kAvEmlHeaderModificationMask, eml->header_modification_mask());
  if (const RefString *header = eml->header_template())
    set_expanded(scanner, kEmlHeaderTemplate, header->Get(), vars.subject);
  if (const RefInteger *type = eml->footnote_modification_type()) {
    // Type 1 gives 0x3002, type 2 gives 0x2007, and any other stored number, such as 0 or 3, gives
    // 0. With no type stored, the mask isn't touched.
    const i32 mask = type->Get() == 1 ? kEmlModifyOn : type->Get() == 2 ? kEmlFootnoteAppend : 0;
    engine_scanner_set_int(scanner, kAvEmlFootnoteModificationMask, mask);
  }
  set_localized(scanner, kEmlFootnoteClean, eml->footnote_template_clean(), vars.footnote);
  set_localized(scanner, kEmlFootnoteInfected, eml->footnote_template_infected(), vars.footnote);
  set_localized(scanner, kEmlFootnoteNotScanned, eml->footnote_template_notscanned(),
                vars.footnote);
  set_int(scanner, kAvEmlFootnoteLogAll, eml->footnote_log_all());
  set_int(scanner, kEmlAspmHeaderModificationMask, eml->aspm_header_modification_mask());
}

void set_targets(EngineScanner *scanner, const ScannerProfileSettingsTsTargets *targets) {
  if (!targets) return;
  set_int(scanner, kAvScanObjArchives, targets->obj_archives());
  set_int(scanner, kAvScanObjMime, targets->obj_mime());
  set_int(scanner, kAvScanObjMailbox, targets->obj_mailbox());
  set_int(scanner, kAvScanObjRtp, targets->obj_rtp());
  set_int(scanner, kAvScanObjSfx, targets->obj_sfx());
  set_int(scanner, kAvScanObjBoots, targets->obj_boots());
}

// Sets the included list before the excluded one, each only if it has text. The test on the joined
// strings is needed besides the count: a list holding just "" has a count of 1 but joins to
// nothing.
void set_extension_lists(EngineScanner *scanner, const ScannerProfileSettingsTsTargets *targets) {
  if (!targets) return;
  const RefArray<RefString> *ext = targets->ext();
  const RefArray<RefString> *ext_exclude = targets->ext_exclude();
  if ((!ext || ext->Count() == 0) && (!ext_exclude || ext_exclude->Count() == 0)) return;
  const std::string included = joined(ext);
  const std::string excluded = joined(ext_exclude);
  if (!included.empty()) engine_scanner_set_list(scanner, included.c_str(), kExtensionList);
  if (!excluded.empty()) engine_scanner_set_list(scanner, excluded.c_str(), kExcludedExtensionList);
}

// The order of the calls is the engine's property order, and the tests compare it line by line, so
// a new property has to go in at its proper place. A profile without settings still gets the
// application values, the files switch and its name.
void set_properties(EngineScanner *scanner, const ScannerProfile *profile,
                    const CeConfiguration *global) {
  const TemplateVariables vars;
  const ScannerProfileSettings *settings = profile->settings();
  set_application(scanner, global);
  set_limits(scanner, settings ? settings->ts_limits() : nullptr);
  set_mail(scanner, settings ? settings->eml() : nullptr, vars);
  // Not taken from the profile: file scanning is switched on for each scanner, whatever the
  // targets say.
  engine_scanner_set_int(scanner, kAvScanObjFiles, 1);
  set_targets(scanner, settings ? settings->ts_targets() : nullptr);
  if (settings) {
    set_int(scanner, kAvScanHeur, settings->av_scan_heur());
    set_int(scanner, kAvScanAdvHeur, settings->av_scan_adv_heur());
    set_int(scanner, kAvScanSmart, settings->av_scan_smart());
    set_int(scanner, kAvScanCloud, settings->av_scan_cloud());
    if (const RefInteger *mode = settings->av_clean_mode()) {
      const i64 v = mode->Get();
      // Stored modes count from 1, the engine's from 0: 3 becomes 2 and 5 becomes 4. Anything
      // outside 1 to 5, such as 0 or 6, becomes 1. The range is checked on the 64-bit value, so
      // the cast can't cut it.
      engine_scanner_set_int(scanner, kAvCleanMode, v >= 1 && v <= 5 ? static_cast<i32>(v - 1) : 1);
    }
    set_extension_lists(scanner, settings->ts_targets());
  }
  const char *name = profile->NameText();
  // An empty name or one that starts with '@', like "@Smart scan", isn't passed to the engine.
  if (*name && *name != '@') engine_scanner_set_string(scanner, kProfileName, name);
}

[[noreturn]] void init_packet_refused(const ScannerProfile *profile) {
  // Reads name() rather than NameText() so that a profile with no name shows as "?" in the event.
  const char *name = profile->name() && profile->name()->Get() ? profile->name()->Get() : "?";
  event_log_printf(kInitPacketTargets, EVENT_CLASS_ERROR, "error", "Cannot set init_packet %s:%s",
                   name, qor_error_text(qor_lasterr_get()));
  // _exit skips exit handlers and static destructors, and it keeps the noreturn promise: the
  // constructor's code after this call counts on a scanner the engine accepted.
  _exit(kInitPacketExitStatus);
}

}  // namespace

// The generation is taken before the checks, so a context without a scanner uses up a number too.
// fetch_add returns the old value, hence the + 1: the first context gets 1, and 0 is left to mean
// no context. Relaxed order is enough, as the counter guards no other data.
ScannerProfileCtx::ScannerProfileCtx(const ScannerProfile *profile, const CeConfiguration *global)
    : generation_(g_generation.fetch_add(1, std::memory_order_relaxed) + 1) {
  if (!profile || !ug_zorvs_scanner || !global) return;
  EngineScanner *scanner = engine_scanner_create(ug_zorvs_scanner);
  if (!scanner) return;
  if (engine_scanner_apply_template(scanner, kSettingsTemplate) != 0) {
    // scanner_ isn't set yet, so the destructor wouldn't release this scanner; it has to be
    // destroyed here.
    engine_scanner_destroy(scanner);
    return;
  }
  set_properties(scanner, profile, global);
  if (engine_scanner_set_init_packet(scanner) != 0) init_packet_refused(profile);
  scanner_ = scanner;
}

ScannerProfileCtx::~ScannerProfileCtx() {
  if (scanner_) engine_scanner_destroy(scanner_);
}

void scanner_profile_attach(ScannerProfile *profile, const CeConfiguration *global) {
  // An existing context is kept even if it has no scanner or global has changed since; a rebuild
  // takes a profile object without a context. profile must not be null.
  if (!profile->GetCtx()) profile->SetCtx(new ScannerProfileCtx(profile, global));
}

ScannerProfileCtx *scanner_profile_ctx(const ScannerProfile *profile) {
  // The cast isn't checked at run time, so a scanner profile may carry no other kind of context.
  return profile ? static_cast<ScannerProfileCtx *>(profile->GetCtx()) : nullptr;
}

EngineScanner *scanner_profile_scanner(const ScannerProfile *profile) {
  const ScannerProfileCtx *ctx = scanner_profile_ctx(profile);
  return ctx ? ctx->Scanner() : nullptr;
}

i32 scanner_profile_generation(const ScannerProfile *profile) {
  const ScannerProfileCtx *ctx = scanner_profile_ctx(profile);
  return ctx ? ctx->Generation() : 0;
}

namespace {

// Finds a profile in the on-demand list by name. A missing name or any missing level of the tree
// gives none; there is no default profile to fall back on.
ScannerProfile *ondemand_profile(const CeConfiguration *cfg, const char *name) {
  if (!name || !*name) return nullptr;
  const Scan *scan = cfg->scan();
  const ScanOndemand *ondemand = scan ? scan->ondemand() : nullptr;
  const ScanOndemandTreeScannerProfile *list = ondemand ? ondemand->profile() : nullptr;
  return list ? list->FindByName(name) : nullptr;
}

ScannerProfile *startup_profile(const CeConfiguration *cfg) {
  const Scan *scan = cfg->scan();
  const ScanStartup *startup = scan ? scan->startup() : nullptr;
  return startup ? startup->profile() : nullptr;
}

ScannerProfile *onaccess_profile(const CeConfiguration *cfg) {
  const Plugins *plugins = cfg->plugins();
  const PluginsFac *fac = plugins ? plugins->fac() : nullptr;
  return fac ? fac->profile() : nullptr;
}

// The subtype decides between mail and web; both ranges include their ends. 0x202010B is mail and
// 0x2030102 is web, while 0x2030103 matches neither and gives none.
ScannerProfile *proxy_profile(const CeConfiguration *cfg, u32 subtype) {
  const Plugins *plugins = cfg->plugins();
  const PluginsProxy *proxy = plugins ? plugins->proxy() : nullptr;
  if (!proxy) return nullptr;
  if (subtype >= kProxyMailFirst && subtype <= kProxyMailLast)
    return proxy->email() ? proxy->email()->profile() : nullptr;
  if (subtype >= kProxyWebFirst && subtype <= kProxyWebLast)
    return proxy->web() ? proxy->web()->profile() : nullptr;
  return nullptr;
}

}  // namespace

ScannerProfile *select_scanner_profile(const CeConfiguration *cfg, u32 client_id, u32 subtype,
                                       const char *name, u32 flags) {
  if (!cfg) return nullptr;
  // Tested first, so it outranks both the SVA rule and the client's usual profile: with this flag
  // an on-access client that names "a" gets the on-demand profile "a".
  if (flags & kSelectStartupFlag)
    return client_id == kClientStartup ? startup_profile(cfg) : ondemand_profile(cfg, name);
  // From here on the client id and name no longer matter for such an install type: a GUI or proxy
  // request gets the on-access profile as well.
  if (itype_has_sva(1)) return onaccess_profile(cfg);
  switch (client_id) {
    case kClientOndemand:
    case kClientGui:
      return ondemand_profile(cfg, name);
    case kClientOnaccess:
    case kClientCoordinator:
      return onaccess_profile(cfg);
    case kClientProxy:
      return proxy_profile(cfg, subtype);
    case kClientStartup:
      return startup_profile(cfg);
    default:
      return nullptr;
  }
}
