// Wall-clock time, FILETIME conversions, broken-down time and its formatting.
#include "platform/qor_time.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/lasterr.h"

namespace {

constexpr u64 kTicksPerSecond = 10000000;

void to_qor(const tm &from, qor_tm *to) {
  to->tm_sec = from.tm_sec;
  to->tm_min = from.tm_min;
  to->tm_hour = from.tm_hour;
  to->tm_mday = from.tm_mday;
  to->tm_mon = from.tm_mon;
  to->tm_year = from.tm_year;
  to->tm_wday = from.tm_wday;
  to->tm_yday = from.tm_yday;
  to->tm_isdst = from.tm_isdst;
}

tm to_system(const qor_tm &from) {
  tm to{};
  to.tm_sec = from.tm_sec;
  to.tm_min = from.tm_min;
  to.tm_hour = from.tm_hour;
  to.tm_mday = from.tm_mday;
  to.tm_mon = from.tm_mon;
  to.tm_year = from.tm_year;
  to.tm_wday = from.tm_wday;
  to.tm_yday = from.tm_yday;
  to.tm_isdst = from.tm_isdst;
  return to;
}

// Broken-down UTC or local time of t; false with the errno last error set.
bool break_down(i64 t, bool utc, tm *out) {
  time_t tt = static_cast<time_t>(t);
  if ((utc ? gmtime_r(&tt, out) : localtime_r(&tt, out)) != nullptr) return true;
  qor_lasterr_set(QOR_KIND_ERRNO, errno);
  return false;
}

int compose(const qor_tm *in, bool utc, i64 *out) {
  tm sys = to_system(*in);
  time_t t = utc ? timegm(&sys) : mktime(&sys);
  if (t == static_cast<time_t>(-1)) return -1;
  if (out) *out = t;
  return 0;
}

int split(i64 t, bool utc, qor_tm *out) {
  tm sys;
  if (!break_down(t, utc, &sys)) return -1;
  to_qor(sys, out);
  return 0;
}

// strftime does not say why it produced nothing (no room, or an empty
// format), so an empty result is reported as ERANGE.
template <typename Char, size_t (*Format)(Char *, size_t, const Char *, const tm *)>
int format_time(Char *buf, size_t size, const Char *format, i64 t, int utc) {
  tm sys;
  if (!break_down(t, utc != 0, &sys)) return -1;
  if (Format(buf, size, format, &sys) != 0) return 0;
  qor_lasterr_set(QOR_KIND_ERRNO, ERANGE);
  return -1;
}

}  // namespace

i64 qor_time() { return time(nullptr); }

u64 qor_time_now_filetime() {
  timeval now;
  if (gettimeofday(&now, nullptr) != 0) abort();
  return qor_unix_to_filetime(now.tv_sec) + static_cast<u64>(now.tv_usec) * 10;
}

// Unsigned arithmetic: times before 1601 wrap instead of overflowing.
u64 qor_unix_to_filetime(i64 seconds) {
  return static_cast<u64>(seconds) * kTicksPerSecond + QOR_FILETIME_EPOCH_TICKS;
}

i64 qor_filetime_to_unix(u64 ticks) {
  return static_cast<i64>(ticks / kTicksPerSecond) - QOR_FILETIME_EPOCH_SECONDS;
}

namespace {
// The process id, fetched once: a system call per reply costs more than the
// reply. A fork's child forgets it before it runs.
std::atomic<pid_t> cached_pid{0};
void forget_cached_pid() { cached_pid.store(0, std::memory_order_relaxed); }
}  // namespace

pid_t qor_getpid() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const int registered = pthread_atfork(nullptr, nullptr, forget_cached_pid);
  (void)registered;
  pid = getpid();
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

int qor_gmtime(i64 t, qor_tm *out) { return split(t, true, out); }
int qor_localtime(i64 t, qor_tm *out) { return split(t, false, out); }
int qor_tm_to_time_utc(const qor_tm *in, i64 *out) { return compose(in, true, out); }
int qor_tm_to_time_local(const qor_tm *in, i64 *out) { return compose(in, false, out); }

int qor_strftime(char *buf, size_t size, const char *format, i64 t, int utc) {
  return format_time<char, strftime>(buf, size, format, t, utc);
}

int qor_wcsftime(wchar_t *buf, size_t size, const wchar_t *format, i64 t, int utc) {
  return format_time<wchar_t, wcsftime>(buf, size, format, t, utc);
}
