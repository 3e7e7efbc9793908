// Laying out the real loader image, and refusing images the host could not
// run: real fixtures linked like the image, and the image with one header
// field changed.
#include "tools/modpack/elf_layout.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "transport/crypto/test_util.h"
#include "tools/modpack/image_format.h"

namespace modpack {
namespace {

using crypto_test::read_file;

// Checks layout_elf against a real linked image, both as it is and with small changes made to
// copies of it. The helpers read and overwrite ELF structures at byte offsets, so a test can find
// a header or table in the image and alter one field. The fixture loads the image afresh for each
// test, and Refusal turns a result into text that can be searched for the expected reason. The
// helpers do no bounds checks, so their offsets must come from a well-formed image. Copying with
// memcpy makes the alignment of those offsets irrelevant.
template <typename T>
T at(const std::vector<u8> &bytes, u64 offset) {
  T value;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The counterpart of at: a test reads a struct, changes a field and puts it back at the same
// offset.
template <typename T>
void put(std::vector<u8> *bytes, u64 offset, const T &value) {
  memcpy(bytes->data() + offset, &value, sizeof value);
}

u64 phdr_offset(const std::vector<u8> &elf, int index) {
  return at<Elf64_Ehdr>(elf, 0).e_phoff + index * sizeof(Elf64_Phdr);
}

// Index of the first program header of type.
int find_phdr(const std::vector<u8> &elf, u32 type) {
  auto header = at<Elf64_Ehdr>(elf, 0);
  for (int i = 0; i < header.e_phnum; i++) {
    if (at<Elf64_Phdr>(elf, phdr_offset(elf, i)).p_type == type) return i;
  }
  // Cannot be mistaken for an index, since those start at 0.
  return -1;
}

// File offset of the RELA table and the dynamic section's entries.
u64 file_offset(const std::vector<u8> &elf, u64 vaddr) {
  auto header = at<Elf64_Ehdr>(elf, 0);
  for (int i = 0; i < header.e_phnum; i++) {
    auto ph = at<Elf64_Phdr>(elf, phdr_offset(elf, i));
    // Compares with p_filesz because an address in the zero-filled tail has no place in the file.
    // For a segment at address 0x2000 and file offset 0x1000, address 0x2010 gives 0x1010.
    if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr < ph.p_vaddr + ph.p_filesz) {
      return ph.p_offset + (vaddr - ph.p_vaddr);
    }
  }
  // Stands for not found. Offset 0 holds the ELF header, so no table the tests look for can be
  // there.
  return 0;
}

// Returns a copy of the entries and sets offset to where they begin in the file, which lets a test
// overwrite the first one. The image must have a dynamic segment.
std::vector<Elf64_Dyn> dynamic_entries(const std::vector<u8> &elf, u64 *offset) {
  auto ph = at<Elf64_Phdr>(elf, phdr_offset(elf, find_phdr(elf, PT_DYNAMIC)));
  *offset = ph.p_offset;
  std::vector<Elf64_Dyn> entries(ph.p_filesz / sizeof(Elf64_Dyn));
  memcpy(entries.data(), elf.data() + ph.p_offset, entries.size() * sizeof(Elf64_Dyn));
  return entries;
}

class ElfLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = read_file(MODPACK_TEST_IMAGE);
    // The helpers read the ELF header without a check of their own, so a missing or tiny image has
    // to stop the test here.
    ASSERT_GT(image_.size(), sizeof(Elf64_Ehdr));
  }
  std::string Refusal(const std::vector<u8> &elf) {
    ImageLayout layout;
    std::string error;
    // None of the expected reasons occurs in this word, so an image wrongly let through fails the
    // search and shows up in the output.
    if (layout_elf(elf, &layout, &error)) return "accepted";
    return error;
  }
  std::vector<u8> image_;
};

TEST_F(ElfLayoutTest, LaysOutTheLoaderImage) {
  ImageLayout layout;
  std::string error;
  ASSERT_TRUE(layout_elf(image_, &layout, &error)) << error;
  for (u32 size : {layout.code_size, layout.rodata_size, layout.data_size}) {
    EXPECT_EQ(size % kPageSize, 0u);
  }
  EXPECT_GT(layout.code_size, 0u);
  EXPECT_GT(layout.data_size, 0u);
  EXPECT_LT(layout.entry, layout.code_size);
  EXPECT_EQ(layout.entry, at<Elf64_Ehdr>(image_, 0).e_entry);
  // May be smaller, because zero bytes that the file does not store are left off the end.
  EXPECT_LE(layout.code.size(), u64{layout.code_size} + layout.rodata_size + layout.data_size);

  // Every segment's stored bytes sit at their address.
  auto header = at<Elf64_Ehdr>(image_, 0);
  for (int i = 0; i < header.e_phnum; i++) {
    auto ph = at<Elf64_Phdr>(image_, phdr_offset(image_, i));
    if (ph.p_type != PT_LOAD) continue;
    ASSERT_LE(ph.p_vaddr + ph.p_filesz, layout.code.size());
  }

  // Each relocation names a word that now holds its addend.
  u64 dyn_offset;
  u64 rela = 0, rela_size = 0;
  for (const Elf64_Dyn &d : dynamic_entries(image_, &dyn_offset)) {
    if (d.d_tag == DT_RELA) rela = d.d_un.d_ptr;
    if (d.d_tag == DT_RELASZ) rela_size = d.d_un.d_val;
  }
  ASSERT_GT(rela_size, 0u);  // the interface table points at the operation entry
  // The layout adds one offset per table entry in table order, so index i below means the same
  // relocation on both sides.
  ASSERT_EQ(layout.relocations.size(), rela_size / sizeof(Elf64_Rela));
  for (size_t i = 0; i < layout.relocations.size(); i++) {
    // The table's address is turned into a file offset because the expected values come from the
    // original file, not from the layout under test.
    auto r = at<Elf64_Rela>(image_, file_offset(image_, rela) + i * sizeof(Elf64_Rela));
    EXPECT_EQ(layout.relocations[i], r.r_offset);
    EXPECT_EQ(at<u64>(layout.code, r.r_offset), static_cast<u64>(r.r_addend));
  }
}

// Each case changes a fresh copy of the image and names a part of the message it must cause. The
// lambdas capture rela and dyn_offset by reference, so both must be set before the loop runs them.
TEST_F(ElfLayoutTest, RefusesImagesTheHostCouldNotRun) {
  u64 dyn_offset;
  std::vector<Elf64_Dyn> dynamic = dynamic_entries(image_, &dyn_offset);
  u64 rela = 0;
  for (const Elf64_Dyn &d : dynamic) {
    if (d.d_tag == DT_RELA) rela = file_offset(image_, d.d_un.d_ptr);
  }
  // Zero would mean that the table was not found, and the first case would then overwrite the ELF
  // header.
  ASSERT_NE(rela, 0u);

  struct Case {
    const char *what;
    std::function<void(std::vector<u8> *)> change;
    const char *refusal;
  };
  const std::vector<Case> cases = {
      {"another relocation type",
       [&](std::vector<u8> *elf) {
         auto r = at<Elf64_Rela>(*elf, rela);
         // R_X86_64_64 has the number 1, which is what the expected message shows. Offset and
         // addend stay valid, so the type alone is at fault.
         r.r_info = ELF64_R_INFO(0, R_X86_64_64);
         put(elf, rela, r);
       },
       "relocation of type 1"},
      {"thread-local storage",
       [&](std::vector<u8> *elf) {
         // Relabels the dynamic header, since the type is refused before anything else in that
         // header is looked at.
         u64 offset = phdr_offset(*elf, find_phdr(*elf, PT_DYNAMIC));
         auto ph = at<Elf64_Phdr>(*elf, offset);
         ph.p_type = PT_TLS;
         put(elf, offset, ph);
       },
       "thread-local storage"},
      {"writable and executable segment",
       [&](std::vector<u8> *elf) {
         u64 offset = phdr_offset(*elf, 0);
         auto ph = at<Elf64_Phdr>(*elf, offset);
         // The first header is the code segment, so adding the write flag makes it both writable
         // and executable.
         ph.p_flags |= PF_W;
         put(elf, offset, ph);
       },
       "writable and executable"},
      {"segments out of order",
       [&](std::vector<u8> *elf) {
         // After the swap the first segment met is not code at address 0, which trips the check on
         // the first segment.
         auto first = at<Elf64_Phdr>(*elf, phdr_offset(*elf, 0));
         auto second = at<Elf64_Phdr>(*elf, phdr_offset(*elf, 1));
         put(elf, phdr_offset(*elf, 0), second);
         put(elf, phdr_offset(*elf, 1), first);
       },
       "segments out of order"},
      {"writable data before read-only data",
       [&](std::vector<u8> *elf) {
         // Moves the write flag from the third header to the second. The parts then run code,
         // writable, read-only, and the step back from writable to read-only is refused.
         u64 offset = phdr_offset(*elf, 1);
         auto ph = at<Elf64_Phdr>(*elf, offset);
         ph.p_flags |= PF_W;
         put(elf, offset, ph);
         offset = phdr_offset(*elf, 2);
         ph = at<Elf64_Phdr>(*elf, offset);
         ph.p_flags &= ~PF_W;
         put(elf, offset, ph);
       },
       "segments out of order"},
      {"an imported library",
       [&](std::vector<u8> *elf) {
         // Overwrites the first dynamic entry, so it is met before any other tag can cause a
         // refusal.
         Elf64_Dyn needed{DT_NEEDED, {0}};
         put(elf, dyn_offset, needed);
       },
       "imports a shared library"},
      {"PLT relocations",
       [&](std::vector<u8> *elf) {
         // The value must not be zero, as an empty PLT table is accepted; 24 is the size of one
         // RELA entry.
         Elf64_Dyn plt{DT_PLTRELSZ, {24}};
         put(elf, dyn_offset, plt);
       },
       "another kind than RELA"},
      {"segments that store nothing",
       [&](std::vector<u8> *elf) {
         // The dynamic header is emptied too, so there are no relocations to fail on. The layout
         // gets as far as the entry check, which finds no stored code.
         for (int i = 0; i < at<Elf64_Ehdr>(*elf, 0).e_phnum; i++) {
           auto ph = at<Elf64_Phdr>(*elf, phdr_offset(*elf, i));
           ph.p_filesz = 0;
           put(elf, phdr_offset(*elf, i), ph);
         }
       },
       "is not in code"},
      {"truncated file",
       [&](std::vector<u8> *elf) { elf->resize(elf->size() / 2); },
       "outside the file"},
      {"not ELF", [&](std::vector<u8> *elf) { (*elf)[1] = 'X'; }, "not an ELF file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts again from the untouched image so that changes do not add up across cases.
    std::vector<u8> elf = image_;
    c.change(&elf);
    EXPECT_NE(Refusal(elf).find(c.refusal), std::string::npos) << Refusal(elf);
  }
}

// These files are refused for what the linker put in them rather than for an edited field. The
// symbol's name in the message shows that the symbol check ran before the dynamic section was
// read.
TEST_F(ElfLayoutTest, RefusesLinkedImagesWithImportsOrInitialisers) {
  EXPECT_NE(Refusal(read_file(MODPACK_TEST_UNDEFINED)).find("undefined dynamic symbol host_function"),
            std::string::npos)
      << Refusal(read_file(MODPACK_TEST_UNDEFINED));
  EXPECT_NE(Refusal(read_file(MODPACK_TEST_INITIALISER)).find("initialiser"), std::string::npos)
      << Refusal(read_file(MODPACK_TEST_INITIALISER));
}

}  // namespace
}  // namespace modpack
