// The engine_op_<code> functions, walked over every code: a recording
// operation entry behind a hand-made interface table sees each code and its
// arguments in order, cut to the widths of the data file.
#include "engine/host/engine_operations.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "engine/host/engine_operations_table.h"

namespace {

struct Recording {
  int calls = 0;
  u32 code = 0;
  size_t expected_args = 0;
  u64 args[kEngineOperationMaxArgs] = {};
};
Recording recording;

// Reads as many arguments as the test expects: each takes one 8-byte slot
// of the variadic area whatever its width.
__attribute__((ms_abi)) u32 recording_entry(u32 code, ...) {
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, code);
  for (size_t i = 0; i < recording.expected_args; i++) recording.args[i] = __builtin_va_arg(ap, u64);
  __builtin_ms_va_end(ap);
  recording.calls++;
  recording.code = code;
  return code ^ 0x5A000000u;
}

u64 argument_value(u32 code, size_t position) {
  return (u64{code} << 32) ^ (0x9E3779B97F4A7C15ull * (position + 1));
}

// What the entry must see of a value at a position of the given width:
// smaller integers arrive promoted, so their low 32 bits are the value cut
// to its width; the upper half of a 32-bit slot is unspecified.
u64 seen_part(u64 value, u8 bits) {
  if (bits == 64) return value;
  return value & ((u64{1} << bits) - 1);
}

TEST(EngineOperations, EveryCodeReachesTheEntryWithItsArgumentsInOrder) {
  EngineInterface iface{nullptr, nullptr, &recording_entry};
  EngineContext ctx{};
  ctx.iface = &iface;
  for (const EngineOperationSpec &op : kEngineOperations) {
    SCOPED_TRACE(op.code);
    u64 args[kEngineOperationMaxArgs] = {};
    for (size_t i = 0; i < op.arg_count; i++) args[i] = argument_value(op.code, i);
    recording = Recording{};
    recording.expected_args = op.arg_count;
    EXPECT_EQ(engine_op_send(&ctx, op.code, args), op.code ^ 0x5A000000u);
    ASSERT_EQ(recording.calls, 1);
    EXPECT_EQ(recording.code, op.code);
    for (size_t i = 0; i < op.arg_count; i++) {
      const u64 seen = op.bits[i] == 64 ? recording.args[i] : recording.args[i] & 0xFFFFFFFFull;
      EXPECT_EQ(seen, seen_part(args[i], op.bits[i])) << "argument " << i + 1;
    }
  }
}

TEST(EngineOperations, NoOperationEntryAnswers7015WithoutACall) {
  EngineInterface iface{nullptr, nullptr, nullptr};
  EngineContext with_empty_table{};
  with_empty_table.iface = &iface;
  EngineContext without_table{};
  const u64 args[kEngineOperationMaxArgs] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  recording = Recording{};
  for (const EngineOperationSpec &op : kEngineOperations) {
    EXPECT_EQ(engine_op_send(&with_empty_table, op.code, args), 7015u) << op.code;
    EXPECT_EQ(engine_op_send(&without_table, op.code, args), 7015u) << op.code;
  }
  EXPECT_EQ(engine_op_4100(&with_empty_table), 7015u);
  EXPECT_EQ(recording.calls, 0);
}

TEST(EngineOperations, DataFileHoldsTheCodesAndTheCallersLists) {
  std::set<u32> codes;
  std::set<u32> without_arguments;
  for (const EngineOperationSpec &op : kEngineOperations) {
    codes.insert(op.code);
    if (op.arg_count == 0) without_arguments.insert(op.code);
  }
  EXPECT_EQ(codes.size(), 298u);
  EXPECT_EQ(without_arguments,
            (std::set<u32>{4043, 4095, 4099, 4100, 11001, 11009, 11014, 19207, 19409, 19820, 19828,
                           19838, 19852, 19907, 19913, 21517}));

  struct Case {
    u32 code;
    std::vector<u8> bits;
  };
  const Case cases[] = {
      {4083, {32, 32, 64, 64, 64, 32, 32, 64, 64}},
      {3018, {32, 32, 32, 64, 64, 64}},
      {3024, {32, 64, 64, 64, 64, 64, 64}},
      {11002, {8, 64, 32}},
      {18000, {16}},
      {18007, {32, 64, 64, 32, 64, 64, 64}},
      {21514, {64, 32, 32}},
  };
  for (const Case &c : cases) {
    const EngineOperationSpec *found = nullptr;
    for (const EngineOperationSpec &op : kEngineOperations)
      if (op.code == c.code) found = &op;
    ASSERT_NE(found, nullptr) << c.code;
    EXPECT_EQ(std::vector<u8>(found->bits, found->bits + found->arg_count), c.bits) << c.code;
  }
}

TEST(EngineOperations, TypedCallPassesSmallIntegersAndPointers) {
  EngineInterface iface{nullptr, nullptr, &recording_entry};
  EngineContext ctx{};
  ctx.iface = &iface;
  int answer = 0;
  recording = Recording{};
  recording.expected_args = 3;
  EXPECT_EQ(engine_op_11002(&ctx, u8{0xFF}, &answer, 0xFFFFFFFFu), 11002u ^ 0x5A000000u);
  EXPECT_EQ(recording.args[0] & 0xFFFFFFFFull, 0xFFu);
  EXPECT_EQ(recording.args[1], reinterpret_cast<u64>(&answer));
  EXPECT_EQ(recording.args[2] & 0xFFFFFFFFull, 0xFFFFFFFFu);
}

}  // namespace
