// Member tables, constructors and factories of the settings classes, all
// expanded from the class list in the header.
#include "daemon/settings/cecfg_catalogue.h"

namespace {

// Defines what the header only declares for each settings class: the member table, constructors,
// destructor and factories, all expanded from the class list. Two templates give the static
// factories of every kind one common signature, so that the tables can hold them as plain function
// pointers. The lookups at the end walk the typed tree from the root and stop at the first missing
// level.
template <class Kind>
RefCeCfgBase *cecfg_make(const json_t *v) {
  return Kind::NewFromJson(v);
}

// The cast holds because a table entry pairs this function with the slot of the same Kind.
template <class Kind>
RefCeCfgBase *cecfg_copy(const RefCeCfgBase *src) {
  return Kind::NewCopy(static_cast<const Kind *>(src));
}

}  // namespace

#define CECFG_MEMBER_ENTRY(C, key, Kind)                \
  {#key, &cecfg_make<Kind>, &cecfg_copy<Kind>,          \
   cecfg_key_position(C::kKeys, std::size(C::kKeys), #key)},

// The all-null entry closes each table. A copy shares the members of src instead of building them
// again from JSON, and the destructor gives the members back.
#define CECFG_DEFINE_CLASS(Name, code, MEMBERS)                                          \
  const RefCeCfgMember Name::kMembers[] = {MEMBERS(CECFG_MEMBER_ENTRY, Name){            \
      nullptr, nullptr, nullptr, 0}};                                                    \
  Name::Name(const json_t *v, i32 type_code) : RefCeCfg(type_code, kMembers, slots_) {   \
    FillFromJson(v);                                                                     \
  }                                                                                      \
  Name::Name(const Name &src) : RefCeCfg(src, slots_) { ShareMembers(src); }             \
  Name::~Name() { ReleaseMembers(); }                                                    \
  Name *Name::NewFromJson(const json_t *v) { return new Name(v, kTypeCode); }            \
  Name *Name::NewCopy(const Name *src) { return new Name(*src); }

CECFG_CLASSES(CECFG_DEFINE_CLASS)

const DaemonSettingsGlobalScanner *cecfg_global_scanner(const CeConfiguration *config) {
  const Daemon *daemon = config ? config->daemon() : nullptr;
  const DaemonSettings *settings = daemon ? daemon->settings() : nullptr;
  return settings ? settings->global_scanner() : nullptr;
}

bool cecfg_scanning_enabled(const CeConfiguration *config) {
  const DaemonSettingsGlobalScanner *scanner = cecfg_global_scanner(config);
  const RefInteger *enabled = scanner ? scanner->enabled() : nullptr;
  return enabled && enabled->Get() != 0;
}
