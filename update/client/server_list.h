// Update-server rows and lists: the server lists update.ver publishes in its
// [HOSTS], [LINKS] and [SERVERS] sections, the choice of a server group's
// list, the weighted draw, and the default servers kept in data.txt.
#pragma once

#include "platform/carray.h"
#include "platform/host_callbacks.h"
#include "platform/types.h"
#include "update/client/update_random.h"

struct _DEF_SERVER {
  char name[256];
  // The row's own weight in a list parsed from update.ver; the running sum
  // up to and including the row in a drawn list. 64 bits, so that weights
  // served in update.ver cannot wrap a sum.
  u64 weight;
};

class CDefServersArray : public CArray<_DEF_SERVER, _DEF_SERVER> {
 public:
  ~CDefServersArray() override = default;

  void Add(const char *name, u64 weight);
  // Every row of the file: [LINKS] with [SERVERS], else [HOSTS]. True when
  // the list is not empty.
  bool AddAllFromVer(const char *ver_path);
  // The rows of upd_servers_for_group with no explicit group.
  bool AddGroupFromVer(const char *ver_path, int language, const char *data_dir);
  // Empties the list and loads the default servers of data.txt as running
  // sums; failsafe_out (may be none) gets "FailSafeServer". True when the
  // weights do not sum to 0.
  bool LoadDefaults(const UpdateOptions *options, char *failsafe_out, size_t size);
  // Some row is named name, ASCII case ignored.
  bool Contains(const char *name) const;
  // Own weights become running sums.
  void MakeRunningSums();
  // The last running sum, 0 for an empty list.
  u64 Total() const;
  // Takes the row's own weight out of its running sum and every later one.
  void RemoveFromDraw(long index);
};

// The weighted draw over running sums: r (0 ... 2147483647) picks the first
// row before the last whose running sum exceeds (r * total - 1) /
// 2147483647, else the last row. -1 for an empty list.
long upd_weighted_draw(const CDefServersArray &rows, u32 r);

// Rows drawn one after the other, each taken out of the draw once drawn.
class CServerRoulette : public CDefServersArray {
 public:
  explicit CServerRoulette(UpdateRandom *random) : random_(random) {}
  // None when the list is empty, its sum is 0 or it was exhausted before.
  const _DEF_SERVER *Next();

 private:
  UpdateRandom *random_;
  long exhausted_ = 0;  // -1 once nothing can be drawn, else the last row drawn
};

// The two list formats of update.ver. Both append rows to out.
class IServerFormat {
 public:
  virtual ~IServerFormat() = default;
  virtual bool ParseAll(const char *ver_path, CDefServersArray *out) = 0;
  virtual bool ParseGroup(const char *ver_path, const char *group, CDefServersArray *out) = 0;
};

// [HOSTS]: one key per group, entries "host" or "weight@host".
class CHostsServerFormat : public IServerFormat {
 public:
  bool ParseAll(const char *ver_path, CDefServersArray *out) override;
  bool ParseGroup(const char *ver_path, const char *group, CDefServersArray *out) override;
};

// [LINKS]: one path per group, appended to each server of [SERVERS] "list".
class CLinksServerFormat : public IServerFormat {
 public:
  bool ParseAll(const char *ver_path, CDefServersArray *out) override;
  bool ParseGroup(const char *ver_path, const char *group, CDefServersArray *out) override;
};

// [LINKS] with [SERVERS] for the section name, else [HOSTS].
bool upd_servers_in_section(const char *ver_path, const char *name, CDefServersArray *out);
// The group's list: "<group>-<language>", "<group>-Other", "<language>",
// "Other", the first that has rows. Without group the group is data.txt's
// "UpdateServerGroup" of data_dir (when given).
bool upd_servers_for_group(const char *ver_path, int language, const char *group,
                           const char *data_dir, CDefServersArray *out);

// Stores the group's servers of update.ver as the default servers, with
// failsafe (may be none) as "FailSafeServer"; false when there are none or
// they equal the stored ones.
bool upd_store_default_servers(const UpdateOptions *options, const char *ver_path,
                               const char *failsafe);
// Forgets the default servers.
void upd_clear_default_servers(const UpdateOptions *options);
