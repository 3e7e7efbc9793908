// The service table: every number api_callback recognises, in increasing
// order, with its name and its argument adapter. Reserved numbers answer
// 7000 without reading an argument; the services that act for an engine
// instance are the ones the engine host installs (host_services.h).
#include "engine/services/service_table.h"

#include <algorithm>
#include <iterator>

#include "engine/services/callback_services.h"
#include "engine/services/file_services.h"
#include "engine/services/host_services.h"
#include "engine/services/network_services.h"
#include "engine/services/service_slots.h"
#include "engine/services/stream_services.h"
#include "engine/services/system_services.h"

namespace {

using namespace engine_service;

// Each row ties a number to a function that takes only the raw slots, so a caller can run any
// service without knowing its signature. SlotCall derives the slot reads from the function's
// parameter list: changing a parameter there changes what modules must pass. HostServiceCall
// passes its template number on to the installed set, so it must equal the row's own number. Two
// rows may share a function, as 602 and 604 do with CharLower, or 2932 and 2935 with DnsGet. New
// rows go in at their sorted place, not at the end.
constexpr ServiceEntry kServices[] = {
    {1, "CodeMemAlloc", SlotCall<CodeMemAlloc>::call},
    {2, "CodeMemFree", SlotCall<CodeMemFree>::call},
    {3, "FileOpen", SlotCall<FileOpen>::call},
    {4, "FileRead", SlotCall<FileRead>::call},
    {5, "FileWrite", SlotCall<FileWrite>::call},
    {6, "FileSeek", SlotCall<FileSeek>::call},
    {7, "FileClose", SlotCall<FileClose>::call},
    {8, "FileGetSize", SlotCall<FileGetSize>::call},
    {9, "FileDelete", SlotCall<FileDelete>::call},
    {10, "GlobOpen", SlotCall<GlobOpen>::call},
    {11, "GlobRead", SlotCall<GlobRead>::call},
    {12, "GlobClose", SlotCall<GlobClose>::call},
    {13, "ModMapCreate", SlotCall<ModMapCreate>::call},
    {14, "ModMapBase", SlotCall<ModMapBase>::call},
    {15, "ModMapProtect", SlotCall<ModMapProtect>::call},
    {16, "ModMapDestroy", SlotCall<ModMapDestroy>::call},
    {17, "FileRename", SlotCall<FileRename>::call},
    {18, "FileGetInfo", SlotCall<FileGetInfo>::call},
    {19, "FileFlush", SlotCall<FileFlush>::call},
    {20, "FileLock", SlotCall<FileLock>::call},
    {21, "FileUnlock", SlotCall<FileUnlock>::call},
    {22, "FileTruncate", SlotCall<FileTruncate>::call},
    {23, "FileCreateTemp", SlotCall<FileCreateTemp>::call},
    {100, "MemAlloc", SlotCall<MemAlloc>::call},
    {101, "MemFree", SlotCall<MemFree>::call},
    {102, "MemRealloc", SlotCall<MemRealloc>::call},
    {150, "TranslatorOp18001", HostServiceCall<150>::call},
    {151, "TranslatorOp18002", HostServiceCall<151>::call},
    {200, "StreamCreateFromFile", SlotCall<StreamCreateFromFile>::call},
    {201, "StreamDestroy", SlotCall<StreamDestroy>::call},
    {202, "StreamOpen", SlotCall<StreamOpen>::call},
    {203, "StreamClose", SlotCall<StreamClose>::call},
    {204, "StreamRead", SlotCall<StreamRead>::call},
    {205, "StreamWrite", SlotCall<StreamWrite>::call},
    {206, "StreamSeek", SlotCall<StreamSeek>::call},
    {207, "StreamGetSize", SlotCall<StreamGetSize>::call},
    {208, "StreamGetName", SlotCall<StreamGetName>::call},
    {209, "StreamExists", SlotCall<StreamExists>::call},
    {210, "StreamCopyTo", SlotCall<StreamCopyTo>::call},
    {211, "StreamDelete", SlotCall<StreamDelete>::call},
    {212, "StreamRename", SlotCall<StreamRename>::call},
    {215, "StreamCreateFromDisk", SlotCall<StreamCreateFromDisk>::call},
    {216, "StreamGetMetadata", SlotCall<StreamGetMetadata>::call},
    {217, "StreamSetMetadata", SlotCall<StreamSetMetadata>::call},
    {218, "StreamGetAttributes", SlotCall<StreamGetAttributes>::call},
    {219, "StreamSetAttributes", SlotCall<StreamSetAttributes>::call},
    {220, "StreamAddRef", SlotCall<StreamAddRef>::call},
    {221, "StreamRelease", SlotCall<StreamRelease>::call},
    {222, "StreamGetLastError", SlotCall<StreamGetLastError>::call},
    {300, "DirCreate", SlotCall<DirCreate>::call},
    {301, "DirRemove", SlotCall<DirRemove>::call},
    {350, "ThreadCreate", SlotCall<ThreadCreate>::call},
    {351, "ThreadCreateDetached", SlotCall<ThreadCreateDetached>::call},
    {352, "ThreadJoin", SlotCall<ThreadJoin>::call},
    {353, "ThreadGetId", SlotCall<ThreadGetId>::call},
    {500, "DiskEnumCreate", SlotCall<DiskEnumCreate>::call},
    {501, "DiskEnumNext", SlotCall<DiskEnumNext>::call},
    {502, "DiskEnumFree", SlotCall<DiskEnumFree>::call},
    {503, "DiskChsToLba", SlotCall<DiskChsToLba>::call},
    {504, "DiskLbaToChs", SlotCall<DiskLbaToChs>::call},
    {600, "MultiByteToWide", SlotCall<MultiByteToWide>::call},
    {601, "WideToMultiByte", SlotCall<WideToMultiByte>::call},
    {602, "CharLower", SlotCall<CharLower>::call},
    {603, "CharUpper", SlotCall<CharUpper>::call},
    {604, "WideCharLower", SlotCall<CharLower>::call},
    {605, "WideCharUpper", SlotCall<CharUpper>::call},
    {606, "StrNICompare", SlotCall<StrNICompare>::call},
    {607, "WideStrNICompare", SlotCall<WideStrNICompare>::call},
    {700, "LibraryOpen", SlotCall<LibraryOpen>::call},
    {701, "LibraryClose", SlotCall<LibraryClose>::call},
    {702, "LibrarySymbol", SlotCall<LibrarySymbol>::call},
    {703, "Reserved703", SlotCall<NotSupported>::call},
    {801, "ReportThreat", HostServiceCall<801>::call},
    {804, "ShowAlert", HostServiceCall<804>::call},
    {806, "ReportEvent", HostServiceCall<806>::call},
    {807, "Reserved807", SlotCall<NotSupported>::call},
    {808, "QuarantineChanged", SlotCall<QuarantineChanged>::call},
    {809, "ShowActionWindow", SlotCall<ShowActionWindow>::call},
    {1200, "DatabaseContextAcquire", HostServiceCall<1200>::call},
    {1201, "DatabaseContextRelease", HostServiceCall<1201>::call},
    {1700, "HostSlot1700", ForwardCall<&zorvs_host_slot_1700, HostSlot1700>::call},
    {1701, "HostSlot1701", ForwardCall<&zorvs_host_slot_1701, HostSlot1701>::call},
    {1702, "HostSlot1702", ForwardCall<&zorvs_host_slot_1702, HostSlot1702>::call},
    {1703, "HostSlot1703", ForwardCall<&zorvs_host_slot_1703, HostSlot1703>::call},
    {1704, "HostSlot1704", ForwardCall<&zorvs_host_slot_1704, HostSlot1704>::call},
    {1710, "HostSlot1710", ForwardCall<&zorvs_host_slot_1710, HostSlot1710>::call},
    {1721, "HostSlot1721", ForwardCall<&zorvs_host_slot_1721, HostSlot1721>::call},
    {1722, "HostSlot1722", ForwardCall<&zorvs_host_slot_1722, HostSlot1722>::call},
    {1723, "HostSlot1723", ForwardCall<&zorvs_host_slot_1723, HostSlot1723>::call},
    {1740, "HostSlot1740", ForwardCall<&zorvs_host_slot_1740, HostSlot1740>::call},
    {1741, "HostSlot1741", ForwardCall<&zorvs_host_slot_1741, HostSlot1741>::call},
    {2000, "Reserved2000", SlotCall<NotSupported>::call},
    {2001, "GetTickCount", SlotCall<GetTickCount>::call},
    {2002, "GetTime", SlotCall<GetTime>::call},
    {2003, "TimeSplit", SlotCall<TimeSplit>::call},
    {2004, "Reserved2004", SlotCall<Reserved2004>::call},
    {2005, "Reserved2005", SlotCall<NotSupported>::call},
    {2006, "GetSystemInfo", HostServiceCall<2006>::call},
    {2008, "Reserved2008", SlotCall<NotSupported>::call},
    {2010, "TimeCompose", SlotCall<TimeCompose>::call},
    {2011, "GetQuarantineInfo", HostServiceCall<2011>::call},
    {2012, "Reserved2012", SlotCall<NotSupported>::call},
    {2013, "FormatDate", SlotCall<FormatDate>::call},
    {2014, "FormatTimeOfDay", SlotCall<FormatTimeOfDay>::call},
    {2017, "Reserved2017", SlotCall<NotSupported>::call},
    {2018, "Reserved2018", SlotCall<NotSupported>::call},
    {2019, "Reserved2019", SlotCall<NotSupported>::call},
    {2020, "ImportXmlSettings", SlotCall<ImportXmlSettings>::call},
    {2021, "Reserved2021", SlotCall<NotSupported>::call},
    {2022, "GetAppDataDir", SlotCall<GetAppDataDir>::call},
    {2023, "GetHostApiVersion", SlotCall<GetHostApiVersion>::call},
    {2028, "GetTempDir", SlotCall<GetTempDir>::call},
    {2029, "Sleep", SlotCall<Sleep>::call},
    {2030, "Reserved2030", SlotCall<NotSupported>::call},
    {2031, "GetCredentialsDigest", HostServiceCall<2031>::call},
    {2032, "InstanceOp4071", HostServiceCall<2032>::call},
    {2034, "ModuleContextAcquire", HostServiceCall<2034>::call},
    {2035, "ModuleContextRelease", HostServiceCall<2035>::call},
    {2036, "GetLastErrorCode", SlotCall<GetLastErrorCode>::call},
    {2037, "GetFileTimeNow", SlotCall<GetFileTimeNow>::call},
    {2039, "CreateTempFileName", SlotCall<CreateTempFileName>::call},
    {2040, "GetProcessId", SlotCall<GetProcessId>::call},
    {2045, "GetClockMicros", SlotCall<GetClockMicros>::call},
    {2046, "ClockElapsed", SlotCall<ClockElapsed>::call},
    {2051, "GetQuarantineInfoForUuid", HostServiceCall<2051>::call},
    {2057, "ModuleListAdd", SlotCall<ModuleListAdd>::call},
    {2058, "ModuleListRemove", SlotCall<ModuleListRemove>::call},
    {2062, "QueryFeature", SlotCall<QueryFeature>::call},
    {2100, "SemCreate", SlotCall<SemCreate>::call},
    {2101, "SemWait", SlotCall<SemWait>::call},
    {2102, "SemTryWait", SlotCall<SemTryWait>::call},
    {2103, "SemPost", SlotCall<SemPost>::call},
    {2104, "SemDestroy", SlotCall<SemDestroy>::call},
    {2105, "SemTimedWait", SlotCall<SemTimedWait>::call},
    {2110, "MutexCreate", SlotCall<MutexCreate>::call},
    {2111, "MutexLock", SlotCall<MutexLock>::call},
    {2112, "MutexUnlock", SlotCall<MutexUnlock>::call},
    {2113, "MutexDestroy", SlotCall<MutexDestroy>::call},
    {2114, "MutexTryLock", SlotCall<MutexTryLock>::call},
    {2115, "RwLockCreate", SlotCall<RwLockCreate>::call},
    {2116, "RwLockDestroy", SlotCall<RwLockDestroy>::call},
    {2117, "RwLockReadLock", SlotCall<RwLockReadLock>::call},
    {2118, "RwLockWriteLock", SlotCall<RwLockWriteLock>::call},
    {2119, "RwLockUnlock", SlotCall<RwLockUnlock>::call},
    {2120, "EventCreate", SlotCall<EventCreate>::call},
    {2121, "EventSet", SlotCall<EventSet>::call},
    {2122, "EventWait", SlotCall<EventWait>::call},
    {2123, "EventDestroy", SlotCall<EventDestroy>::call},
    {2125, "CondCreate", SlotCall<CondCreate>::call},
    {2126, "CondDestroy", SlotCall<CondDestroy>::call},
    {2127, "CondSignal", SlotCall<CondSignal>::call},
    {2128, "CondWait", SlotCall<CondWait>::call},
    {2130, "TsdCreate", SlotCall<TsdCreate>::call},
    {2131, "TsdGet", SlotCall<TsdGet>::call},
    {2132, "TsdSet", SlotCall<TsdSet>::call},
    {2133, "TsdDestroy", SlotCall<TsdDestroy>::call},
    {2300, "SubmitMultipart", HostServiceCall<2300>::call},
    {2301, "InstanceNotify", HostServiceCall<2301>::call},
    {2302, "Reserved2302", SlotCall<NotSupported>::call},
    {2303, "Reserved2303", SlotCall<NotSupported>::call},
    {2304, "InstanceOp11003", HostServiceCall<2304>::call},
    {2305, "InstanceOp11005", HostServiceCall<2305>::call},
    {2306, "InstanceOp11006", HostServiceCall<2306>::call},
    {2308, "GetFreeSpace", SlotCall<GetFreeSpace>::call},
    {2309, "GetFileAge", SlotCall<GetFileAge>::call},
    {2310, "FormatTimeString", SlotCall<FormatTimeString>::call},
    {2312, "InstanceLock", HostServiceCall<2312>::call},
    {2313, "InstanceUnlock", HostServiceCall<2313>::call},
    {2410, "Reserved2410", SlotCall<NotSupported>::call},
    {2820, "HttpPost", HostServiceCall<2820>::call},
    {2821, "HttpPostEx", HostServiceCall<2821>::call},
    {2860, "SocketCreate", SlotCall<SocketCreate>::call},
    {2861, "SocketCreateFor", SlotCall<SocketCreateFor>::call},
    {2862, "SocketGetError", SlotCall<SocketGetError>::call},
    {2863, "SocketEnableOption", SlotCall<SocketEnableOption>::call},
    {2864, "SocketClose", SlotCall<SocketClose>::call},
    {2865, "SocketSend", SlotCall<SocketSend>::call},
    {2866, "SocketRecv", SlotCall<SocketRecv>::call},
    {2867, "SocketShutdown", SlotCall<SocketShutdown>::call},
    {2868, "AddressResolve", SlotCall<AddressResolve>::call},
    {2869, "AddressCreate", SlotCall<AddressCreate>::call},
    {2870, "SocketGetName", SlotCall<SocketGetName>::call},
    {2871, "AddressNext", SlotCall<AddressNext>::call},
    {2872, "AddressDestroy", SlotCall<AddressDestroy>::call},
    {2873, "AddressGetBytes", SlotCall<AddressGetBytes>::call},
    {2874, "AddressGetFamily", SlotCall<AddressGetFamily>::call},
    {2875, "AddressToString", SlotCall<AddressToString>::call},
    {2876, "SocketConnect", SlotCall<SocketConnect>::call},
    {2877, "SocketBind", SlotCall<SocketBind>::call},
    {2878, "SocketListen", SlotCall<SocketListen>::call},
    {2879, "SocketAccept", SlotCall<SocketAccept>::call},
    {2880, "SelectCreate", SlotCall<SelectCreate>::call},
    {2881, "SelectAdd", SlotCall<SelectAdd>::call},
    {2882, "SelectIsSet", SlotCall<SelectIsSet>::call},
    {2883, "SelectTestClear", SlotCall<SelectTestClear>::call},
    {2884, "SelectClear", SlotCall<SelectClear>::call},
    {2885, "SelectDestroy", SlotCall<SelectDestroy>::call},
    {2886, "SelectWait", SlotCall<SelectWait>::call},
    {2887, "AddressClone", SlotCall<AddressClone>::call},
    {2888, "AddressCompare", SlotCall<AddressCompare>::call},
    {2889, "SocketSendTo", SlotCall<SocketSendTo>::call},
    {2890, "SocketRecvFrom", SlotCall<SocketRecvFrom>::call},
    {2932, "DnsGet", ForwardCall<&zorvs_dns_get, DnsGet>::call},
    {2934, "DnsRegisterCallback", ForwardCall<&zorvs_dns_register_cbk, DnsRegisterCallback>::call},
    {2935, "DnsGetEx", ForwardCall<&zorvs_dns_get, DnsGet>::call},
    {18017, "TranslatorOp18017", HostServiceCall<18017>::call},
};

// Compares each row with the one before it, starting at 1 so that the first comparison has a
// predecessor. Equal numbers fail as well as falling ones: a second row for 2004 would be rejected
// just like 2003 placed after 2004.
constexpr bool numbers_increase() {
  for (size_t i = 1; i < std::size(kServices); ++i) {
    if (kServices[i - 1].id >= kServices[i].id) return false;
  }
  return true;
}
// Stops the build when a row is out of place. The binary search in service_find needs ascending
// order, and unique numbers keep the index from letting a later row replace an earlier one with
// the same number.
static_assert(numbers_increase(), "the service table is sorted by number");

// Modules call a service on every stream transfer: the numbers below this
// bound, all but a few, are found by one index instead of a search.
constexpr u32 kIndexedNumbers = 4096;

// One byte per possible number below the bound, 4096 bytes in all. The shift by one keeps 0 free
// to mean no service, since position 0 is a real row: number 1 sits there and is stored as 1,
// while number 24, which has no row, stays 0.
struct NumberIndex {
  // Position + 1 of each number's entry, 0 for a number that is not a
  // service.
  u8 position_plus_one[kIndexedNumbers] = {};
};

// Runs at compile time over the finished table, so adding or moving a row needs no change here:
// the positions are worked out again with the next build.
constexpr NumberIndex build_number_index() {
  // The largest value stored is the number of rows, because the last row's position is the count
  // minus one and one is added. Below 255 rows that fits a u8; a table grown past the limit needs
  // a wider element type, or the cast below would wrap and lead to wrong rows.
  static_assert(std::size(kServices) < 255, "positions fit the index's bytes");
  // The member's initialiser clears all bytes, so every number the loop does not reach already
  // reads as not a service.
  NumberIndex index;
  for (size_t i = 0; i < std::size(kServices); ++i) {
    // Guards the array: 18017 lies above the bound and would be written past its end. Such rows
    // get no byte here and are left to the search in service_find.
    if (kServices[i].id < kIndexedNumbers) {
      // For example, 100 follows the 23 rows numbered 1 to 23, so i is 23 and the byte stored for
      // it is 24.
      index.position_plus_one[kServices[i].id] = static_cast<u8>(i + 1);
    }
  }
  return index;
}
// Being a constant, the index exists before any code runs, so lookups need no lock and no
// first-use setup.
constexpr NumberIndex kNumberIndex = build_number_index();

}  // namespace

// Gives the row for a number, or null when the table has none. The row is part of a constant
// array, so the pointer stays valid for the whole process and must not be freed. A row found does
// not mean the service will work: reserved rows, and host rows that the host has not installed,
// are found too and answer 7000 only when called.
const ServiceEntry *service_find(u32 id) {
  // This test is also the bounds check for the array read below; id comes in as any 32-bit value,
  // and being unsigned it cannot be negative.
  if (id < kIndexedNumbers) {
    const u8 position = kNumberIndex.position_plus_one[id];
    // Undoes the shift by one: 100 reads 24 and gives kServices[23]. Number 0 and the gaps between
    // services read 0 and give null.
    return position ? &kServices[position - 1] : nullptr;
  }
  const ServiceEntry *end = std::end(kServices);
  // Finds the first row whose number is not below id. The rows below the bound take part in the
  // search too, which costs a few extra steps but keeps it correct if more high numbers are added.
  const ServiceEntry *at = std::lower_bound(
      std::begin(kServices), end, id, [](const ServiceEntry &e, u32 n) { return e.id < n; });
  // The search stops at a neighbour when the number is missing, so the number must be compared
  // again: 5000 lands on the row of 18017 and gives null. A number above 18017, such as 20000,
  // lands on the end, which must be tested first because there is no row to read there.
  return at != end && at->id == id ? at : nullptr;
}

// Hands out the whole table for callers that walk it, with its length in count, which must not be
// null. The rows come in ascending order of number and belong to the table: callers read them in
// place.
const ServiceEntry *service_table(size_t *count) {
  *count = std::size(kServices);
  return kServices;
}
