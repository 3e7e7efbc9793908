// The user name stamped into event records: the process's real user, looked
// up once per user id and cached.
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/event_record.h"
#include "platform/str.h"
#include "platform/strformat.h"

namespace {

// Guards all the state below, including the buffers that cached_name may point into.
pthread_mutex_t user_mutex = PTHREAD_MUTEX_INITIALIZER;
bool have_cached = false;
uid_t cached_uid;
const char *cached_name;
passwd entry;
char entry_strings[4095];
char decimal_name[24];

// Call with user_mutex held, since the result may lie in the shared buffers. User id 1234 without
// an entry gives "1234".
const char *lookup(uid_t uid) {
  passwd *found = nullptr;
  if (getpwuid_r(uid, &entry, entry_strings, sizeof entry_strings, &found) == 0 && found)
    return found->pw_name ? found->pw_name : "";
  StrPrintf(decimal_name, sizeof decimal_name, "%llu", static_cast<unsigned long long>(uid));
  return decimal_name;
}

}  // namespace

char *event_user_name() {
  const uid_t uid = getuid();
  if (pthread_mutex_lock(&user_mutex) != 0) abort();
  if (!have_cached || cached_uid != uid) {
    cached_name = lookup(uid);
    cached_uid = uid;
    have_cached = true;
  }
  // Copied before the unlock, because a lookup for another user id would overwrite the cached
  // string.
  char *copy = StrDup(cached_name);
  if (pthread_mutex_unlock(&user_mutex) != 0) abort();
  return copy;
}
