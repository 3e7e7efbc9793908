// Scanner profiles with their attached context, and the on-demand profile
// list with its name index.
#include <cstring>

#include "daemon/settings/cecfg_catalogue.h"
#include "platform/btree.h"

namespace {

int profile_order(const void *a, const void *b) {
  return ScannerProfile_cmp(static_cast<const ScannerProfile *>(a),
                            static_cast<const ScannerProfile *>(b));
}

int profile_name_order(const void *profile, const void *name) {
  return ScannerProfile_cmp_name(static_cast<const ScannerProfile *>(profile),
                                 static_cast<const char *>(name));
}

}  // namespace

ScannerProfile *ScannerProfile::NewFromJson(const json_t *v) { return new ScannerProfile(v); }

ScannerProfile *ScannerProfile::NewCopy(const ScannerProfile *src) {
  return new ScannerProfile(*src);
}

// The context goes first, then the members as the base releases them.
ScannerProfile::~ScannerProfile() {
  if (ctx_) ctx_->Unref();
}

const char *ScannerProfile::NameText() const {
  const RefString *text = name();
  return text && text->Get() ? text->Get() : "";
}

int ScannerProfile_cmp(const ScannerProfile *a, const ScannerProfile *b) {
  return strcmp(a->NameText(), b->NameText());
}

int ScannerProfile_cmp_name(const ScannerProfile *profile, const char *name) {
  return strcmp(profile->NameText(), name ? name : "");
}

ScanOndemandTreeScannerProfile *ScanOndemandTreeScannerProfile::NewFromJson(const json_t *v) {
  return new ScanOndemandTreeScannerProfile(v);
}

ScanOndemandTreeScannerProfile *ScanOndemandTreeScannerProfile::NewCopy(
    const ScanOndemandTreeScannerProfile *src) {
  return new ScanOndemandTreeScannerProfile(*src);
}

ScanOndemandTreeScannerProfile::ScanOndemandTreeScannerProfile(const json_t *v)
    : RefArray<ScannerProfile>(v) {
  BuildIndex();
}

ScanOndemandTreeScannerProfile::ScanOndemandTreeScannerProfile(
    const ScanOndemandTreeScannerProfile &src)
    : RefArray<ScannerProfile>(src) {
  BuildIndex();
}

// The index only points at the array's elements; they are released by the
// array afterwards.
ScanOndemandTreeScannerProfile::~ScanOndemandTreeScannerProfile() { BtreeFree(index_); }

// In array order, replacing on equal names: the later profile wins.
void ScanOndemandTreeScannerProfile::BuildIndex() {
  index_ = BtreeNew(nullptr, profile_order, nullptr);
  if (!index_) abort();
  for (i32 i = 0; i < Count(); ++i)
    if (BtreeInsert(index_, At(i), 1) < 0) abort();
}

ScannerProfile *ScanOndemandTreeScannerProfile::FindByName(const char *name) const {
  return static_cast<ScannerProfile *>(BtreeFind(index_, name, profile_name_order));
}
