// The JSON writers, readers and releases of the integer and boolean kinds,
// each run on a member at an odd address as in a packed structure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "schema/generated/types.h"
#include "schema/registry.h"

namespace {

// One row of the tables below: the functions under test, a name for failure messages, and the
// number of member bytes that Slot copies and checks.
struct Kind {
  const char *name;
  u32 width;
  SettingsSetFn write;
  SettingsGetFn read;
  SettingsFreeFn release;
};

const Kind kInt8{"Int8", 1, JsonWriteInt8, JsonReadInt8, JsonReleaseInt8};
const Kind kUInt8{"UInt8", 1, JsonWriteUInt8, JsonReadUInt8, JsonReleaseUInt8};
const Kind kInt16{"Int16", 2, JsonWriteInt16, JsonReadInt16, JsonReleaseInt16};
const Kind kUInt16{"UInt16", 2, JsonWriteUInt16, JsonReadUInt16, JsonReleaseUInt16};
const Kind kInt32{"Int32", 4, JsonWriteInt32, JsonReadInt32, JsonReleaseInt32};
// The Alt kinds have functions of their own, so they are run separately and held to the same
// results as the plain kind of their width.
const Kind kInt32Alt{"Int32Alt", 4, JsonWriteInt32Alt, JsonReadInt32Alt, JsonReleaseInt32Alt};
const Kind kUInt32{"UInt32", 4, JsonWriteUInt32, JsonReadUInt32, JsonReleaseUInt32};
const Kind kInt64{"Int64", 8, JsonWriteInt64, JsonReadInt64, JsonReleaseInt64};
const Kind kInt64Alt{"Int64Alt", 8, JsonWriteInt64Alt, JsonReadInt64Alt, JsonReleaseInt64Alt};
const Kind kBool{"Bool", 1, JsonWriteBool, JsonReadBool, JsonReleaseBool};

// Bool is left out because it accepts true, false and null, which the integer readers must refuse.
const Kind *const kIntegerKinds[] = {&kInt8, &kUInt8, &kInt16, &kUInt16, &kInt32,
                                     &kInt32Alt, &kUInt32, &kInt64, &kInt64Alt};
const Kind *const kAllKinds[] = {&kInt8, &kUInt8, &kInt16, &kUInt16, &kInt32, &kInt32Alt,
                                 &kUInt32, &kInt64, &kInt64Alt, &kBool};

// None of the bytes that the reader cases store has this value, so each successful store changes
// the slot and a stray 0 or 1 shows up.
constexpr u8 kFill = 0xA5;

// A member one byte into a buffer, the rest of which must stay untouched.
struct Slot {
  u8 bytes[16];
  Slot() { std::memset(bytes, kFill, sizeof bytes); }
  // The widest member takes bytes 1 to 8, which leaves byte 0 as a guard in front and at least
  // bytes 9 to 15 behind.
  void *member() { return bytes + 1; }
  // Copies the first `width` bytes of `bits`, which are the low-order ones on a little-endian
  // host: 0x8000 with width 2 is stored as 00 80.
  void set(u64 bits, u32 width) { std::memcpy(member(), &bits, width); }
  u64 get(u32 width) const {
    // Starting from zero keeps the bytes above `width` clear, so the result compares directly with
    // the expected bits and is never sign-extended.
    u64 bits = 0;
    std::memcpy(&bits, bytes + 1, width);
    return bits;
  }
  bool untouched() const {
    for (u8 b : bytes) {
      if (b != kFill) return false;
    }
    return true;
  }
  bool only_member_written(u32 width) const {
    for (u32 i = 0; i < sizeof bytes; ++i) {
      // With width 2 the member is bytes 1 and 2, so byte 0 and bytes 3 to 15 must still hold the
      // fill.
      if ((i < 1 || i > width) && bytes[i] != kFill) return false;
    }
    return true;
  }
};

std::string dump(json_t *json) {
  // JSON_ENCODE_ANY lets a bare number or boolean be dumped. The returned text belongs to the
  // caller, and a failed dump gives null, which must not reach std::string.
  char *text = json_dumps(json, JSON_COMPACT | JSON_ENCODE_ANY);
  std::string result = text ? text : "(none)";
  std::free(text);
  return result;
}

json_t *parse(const char *text) {
  json_error_t error;
  // JSON_DECODE_ANY is needed because the cases are mostly bare scalars, not arrays or objects.
  // The caller owns the returned reference.
  json_t *json = json_loads(text, JSON_DECODE_ANY, &error);
  EXPECT_NE(json, nullptr) << text << ": " << error.text;
  return json;
}

TEST(ScalarKinds, Writers) {
  // Equal bits under two kinds show the widening: 0xC8 is 200 as UInt8 and 200 - 256 = -56 as
  // Int8. The Bool rows show that any nonzero byte writes true.
  const struct {
    const Kind *kind;
    u64 bits;
    const char *json;
  } cases[] = {
      {&kUInt32, 0xFFFFFFFFu, "4294967295"},
      {&kInt32, 0xFFFFFFFFu, "-1"},
      {&kInt32Alt, 0xFFFFFFFFu, "-1"},
      {&kInt32, 0x7FFFFFFFu, "2147483647"},
      {&kInt8, 0xC8, "-56"},
      {&kUInt8, 0xC8, "200"},
      {&kInt16, 0x8000, "-32768"},
      {&kUInt16, 0xFFFF, "65535"},
      {&kInt64, 0x8000000000000000u, "-9223372036854775808"},
      {&kInt64Alt, 0x7FFFFFFFFFFFFFFFu, "9223372036854775807"},
      {&kBool, 2, "true"},
      {&kBool, 0xFF, "true"},
      {&kBool, 0, "false"},
  };
  for (const auto &c : cases) {
    Slot slot;
    slot.set(c.bits, c.kind->width);
    json_t *out = nullptr;
    EXPECT_EQ(c.kind->write(&out, slot.member(), 0), 0) << c.kind->name << " " << c.json;
    EXPECT_EQ(dump(out), c.json) << c.kind->name;
    json_decref(out);
  }
}

TEST(ScalarKinds, Readers) {
  constexpr int kFail = -1;
  // One byte accepts -128 to 255 whatever its signedness, and two bytes -32768 to 65535. So 40000
  // is stored in an Int16 as 0x9C40, which its writer would give back as -25536, while -32769 and
  // 65536 are refused.
  const struct {
    const Kind *kind;
    const char *json;
    int result;
    u64 bits;  // stored bits when the read succeeds
  } cases[] = {
      {&kUInt8, "255", 0, 0xFF},
      {&kUInt8, "-128", 0, 0x80},
      {&kInt8, "200", 0, 0xC8},
      {&kInt8, "-128", 0, 0x80},
      {&kUInt8, "256", kFail, 0},  // beyond every reading of one byte
      {&kUInt8, "300", kFail, 0},
      {&kInt8, "-129", kFail, 0},
      {&kInt16, "40000", 0, 0x9C40},
      {&kUInt16, "-1", 0, 0xFFFF},
      {&kUInt16, "65536", kFail, 0},
      {&kInt16, "-32769", kFail, 0},
      {&kInt32, "4294967295", 0, 0xFFFFFFFFu},
      {&kInt32Alt, "4294967295", 0, 0xFFFFFFFFu},
      {&kUInt32, "-1", 0, 0xFFFFFFFFu},
      {&kUInt32, "4294967296", kFail, 0},
      {&kInt32, "-2147483649", kFail, 0},
      {&kInt64, "9223372036854775807", 0, 0x7FFFFFFFFFFFFFFFu},
      {&kInt64Alt, "-9223372036854775808", 0, 0x8000000000000000u},
      {&kBool, "true", 0, 1},
      {&kBool, "1", 0, 1},
      {&kBool, "false", 0, 0},
      {&kBool, "0", 0, 0},
      {&kBool, "null", 0, 0},
      {&kBool, "2", kFail, 0},
      {&kBool, "-1", kFail, 0},
      {&kBool, "\"yes\"", kFail, 0},
      {&kBool, "1.0", kFail, 0},
      {&kBool, "{}", kFail, 0},
      {&kBool, "[]", kFail, 0},
  };
  for (const auto &c : cases) {
    json_t *in = parse(c.json);
    Slot slot;
    EXPECT_EQ(c.kind->read(&in, slot.member(), 0), c.result) << c.kind->name << " " << c.json;
    if (c.result == 0) {
      EXPECT_EQ(slot.get(c.kind->width), c.bits) << c.kind->name << " " << c.json;
      EXPECT_TRUE(slot.only_member_written(c.kind->width)) << c.kind->name << " " << c.json;
    } else {
      // The range and type checks come before the store, so a refused value must leave even the
      // member's own bytes alone.
      EXPECT_TRUE(slot.untouched()) << c.kind->name << " " << c.json;
    }
    // The reader only borrows the value, so the reference from parse is still ours to drop.
    json_decref(in);
  }
}

TEST(ScalarKinds, IntegerReadersRefuseOtherJsonTypes) {
  for (const Kind *kind : kIntegerKinds) {
    // 3.0 parses as a real and is refused although its value is whole. Here null is a JSON value,
    // unlike the null pointer tried in NullArguments.
    for (const char *text : {"3.0", "\"1\"", "true", "false", "null", "[]", "{}"}) {
      json_t *in = parse(text);
      Slot slot;
      EXPECT_EQ(kind->read(&in, slot.member(), 0), -1) << kind->name << " " << text;
      EXPECT_TRUE(slot.untouched()) << kind->name << " " << text;
      json_decref(in);
    }
  }
}

TEST(ScalarKinds, NullArguments) {
  for (const Kind *kind : kAllKinds) {
    Slot slot;
    // A live object as the initial `out` makes any store visible, be it a new value or null. `out`
    // is a second pointer to the same single reference, hence one decref at the end.
    json_t *sentinel = json_object();
    json_t *out = sentinel;
    EXPECT_EQ(kind->write(&out, nullptr, 0), -1) << kind->name;
    EXPECT_EQ(out, sentinel) << kind->name;
    EXPECT_EQ(kind->write(nullptr, slot.member(), 0), -1) << kind->name;

    json_t *in = json_integer(1);
    EXPECT_EQ(kind->read(&in, nullptr, 0), -1) << kind->name;
    EXPECT_EQ(kind->read(nullptr, slot.member(), 0), -1) << kind->name;
    EXPECT_TRUE(slot.untouched()) << kind->name;
    json_decref(in);
    json_decref(sentinel);
  }
  // No JSON value at all: an integer cannot be read, a Bool reads as false.
  json_t *none = nullptr;
  // The slot serves both reads in turn: the integer read must leave the fill in place, so the zero
  // found after the Bool read can only have been stored by it.
  Slot slot;
  EXPECT_EQ(JsonReadInt32(&none, slot.member(), 0), -1);
  EXPECT_TRUE(slot.untouched());
  EXPECT_EQ(JsonReadBool(&none, slot.member(), 0), 0);
  EXPECT_EQ(slot.get(1), 0u);
}

TEST(ScalarKinds, ReleasesOwnNothingAndCheckTheirArguments) {
  for (const Kind *kind : kAllKinds) {
    Slot slot;
    // A scalar release tests the address it is given but does not look at what it points to, so a
    // null pointer variable serves as the context.
    void *ctx = nullptr;
    EXPECT_EQ(kind->release(&ctx, slot.member(), 0), 0) << kind->name;
    EXPECT_EQ(kind->release(nullptr, slot.member(), 0), -1) << kind->name;
    EXPECT_EQ(kind->release(&ctx, nullptr, 0), -1) << kind->name;
    EXPECT_TRUE(slot.untouched()) << kind->name;
  }
}

}  // namespace
