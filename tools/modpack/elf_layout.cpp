// ELF reading for the packer: program headers give the three parts, the
// dynamic section the relocations and what a loader would have to run or
// import, the dynamic symbol table what stays undefined.
#include "tools/modpack/elf_layout.h"

#include <elf.h>

#include <cstdio>
#include <algorithm>
#include <cstring>

#include "tools/modpack/image_format.h"

namespace modpack {
namespace {

// Turns an ELF file's bytes into an ImageLayout, or stops at the first reason to refuse it.
// ElfReader's steps run in a fixed order and share its fields: the program headers set the part
// sizes, copy the stored bytes into the region and remember the dynamic segment; the dynamic
// entries then give the relocation table's place, and the relocations patch the region. Later
// steps index the region by virtual address, which works because the first segment must start in
// page 0. The enum's values are the order in which the parts must appear, so they are compared as
// numbers.
enum Part { kCode = 0, kRodata = 1, kData = 2 };

// Far above any real image, far below the relocation limit.
constexpr u64 kMaxRegion = u64{64} << 20;

// The mask is widened to 64 bits before it is inverted; a 32-bit mask would also clear the upper
// half of the address.
u64 page_floor(u64 v) { return v & ~u64{kPageSize - 1}; }
// Rounds up and leaves exact multiples alone: 0x1001 becomes 0x2000, 0x1000 stays 0x1000.
u64 page_ceil(u64 v) { return (v + kPageSize - 1) & ~u64{kPageSize - 1}; }

std::string hex(u64 v) {
  char text[32];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

class ElfReader {
 public:
  ElfReader(const std::vector<u8> &elf, ImageLayout *layout, std::string *error)
      : elf_(elf), layout_(layout), error_(error) {}

  // The && chain stops at the first failing step, so the error is that step's. Symbols are checked
  // before the dynamic section so that an undefined import is reported by its name rather than by
  // its relocation or library entry.
  bool Run() {
    return ReadHeader() && ReadSegments() && CheckSymbols() && ReadDynamic() &&
           ApplyRelocations() && CheckEntry();
  }

 private:
  // Returns false so that a step can record its reason and leave in one statement.
  bool Fail(const std::string &why) {
    *error_ = why;
    return false;
  }

  // Copies size bytes at offset of the file into out -> false when outside.
  bool Read(u64 offset, void *out, u64 size) const {
    // The offset is tested first so that the subtraction cannot wrap; adding offset and size
    // instead could overflow with values taken from the file. In a 100-byte file, 8 bytes at 96
    // fail because only 4 are left.
    if (offset > elf_.size() || size > elf_.size() - offset) return false;
    memcpy(out, elf_.data() + offset, size);
    return true;
  }

  bool ReadHeader() {
    if (!Read(0, &header_, sizeof header_) || memcmp(header_.e_ident, ELFMAG, SELFMAG) != 0) {
      return Fail("not an ELF file");
    }
    if (header_.e_ident[EI_CLASS] != ELFCLASS64 || header_.e_ident[EI_DATA] != ELFDATA2LSB ||
        header_.e_machine != EM_X86_64) {
      return Fail("not a little-endian x86-64 ELF file");
    }
    if (header_.e_type != ET_DYN) return Fail("not a position-independent shared object");
    // The tables are stepped through with the size of these structs, so another entry size would
    // misread entries after the first. The section entry size matters only when there are
    // sections.
    if (header_.e_phentsize != sizeof(Elf64_Phdr) ||
        (header_.e_shnum && header_.e_shentsize != sizeof(Elf64_Shdr))) {
      return Fail("unexpected program or section header size");
    }
    return true;
  }

  // Checks the loadable segments in header order, derives the part sizes, then copies the stored
  // bytes to their addresses.
  bool ReadSegments() {
    int part = kCode;
    u64 previous_end = 0;
    u64 part_end[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    for (u32 i = 0; i < header_.e_phnum; i++) {
      Elf64_Phdr ph;
      if (!Read(header_.e_phoff + u64{i} * sizeof ph, &ph, sizeof ph)) {
        return Fail("program headers outside the file");
      }
      if (ph.p_type == PT_TLS) return Fail("thread-local storage is not supported");
      if (ph.p_type == PT_INTERP) return Fail("an interpreter is requested");
      // Kept for ReadDynamic, which must therefore run after this step.
      if (ph.p_type == PT_DYNAMIC) dynamic_ = ph;
      if (ph.p_type != PT_LOAD) continue;
      if ((ph.p_flags & PF_W) && (ph.p_flags & PF_X)) {
        return Fail("segment at " + hex(ph.p_vaddr) + " is writable and executable");
      }
      // p_memsz is bounded before it is subtracted from the limit, so neither comparison wraps.
      // Afterwards a segment ends at or below 64 MiB, which lets the sizes and addresses fit in 32
      // bits.
      if (ph.p_filesz > ph.p_memsz || ph.p_offset > elf_.size() ||
          ph.p_filesz > elf_.size() - ph.p_offset || ph.p_memsz > kMaxRegion ||
          ph.p_vaddr > kMaxRegion - ph.p_memsz) {
        return Fail("segment at " + hex(ph.p_vaddr) + " lies outside the file or the image");
      }
      int kind = (ph.p_flags & PF_X) ? kCode : (ph.p_flags & PF_W) ? kData : kRodata;
      bool first = !seen[kCode] && !seen[kRodata] && !seen[kData];
      if (first && (kind != kCode || page_floor(ph.p_vaddr) != 0)) {
        return Fail("segments out of order: the first must be code at address 0");
      }
      // Within one part, segments may share a page but not overlap. A new part must start on a
      // page of its own, since a page cannot belong to two parts: if code ends at 0x1234,
      // read-only data may start at 0x2010 but not at 0x1800.
      if (kind < part || (kind == part && ph.p_vaddr < previous_end) ||
          (kind > part && page_floor(ph.p_vaddr) < page_ceil(previous_end))) {
        return Fail("segments out of order at " + hex(ph.p_vaddr) +
                    ": code, read-only and writable parts must follow each other");
      }
      part = kind;
      seen[kind] = true;
      previous_end = ph.p_vaddr + ph.p_memsz;
      part_end[kind] = page_ceil(previous_end);
      segments_.push_back(ph);
    }
    if (!seen[kCode]) return Fail("no code segment");
    // An absent part takes the end of the one before it and so gets size 0. A gap counts towards
    // the part after it: code ending at 0x3000 and read-only data from 0x5000 to 0x6000 give a
    // rodata_size of 0x3000, so the three sizes still add up to the whole region.
    u64 code_end = part_end[kCode];
    u64 rodata_end = seen[kRodata] ? part_end[kRodata] : code_end;
    u64 data_end = seen[kData] ? part_end[kData] : rodata_end;
    layout_->code_size = static_cast<u32>(code_end);
    layout_->rodata_size = static_cast<u32>(rodata_end - code_end);
    layout_->data_size = static_cast<u32>(data_end - rodata_end);

    // Bytes that exist only in memory, such as a zero-filled tail, are left out, so code may be
    // shorter than the region. Holes between segments are filled with zeros.
    u64 stored_end = 0;
    for (const Elf64_Phdr &ph : segments_) {
      if (ph.p_filesz) stored_end = std::max<u64>(stored_end, ph.p_vaddr + ph.p_filesz);
    }
    layout_->code.assign(stored_end, 0);
    for (const Elf64_Phdr &ph : segments_) {
      // A segment that stores nothing may lie beyond the stored bytes.
      if (ph.p_filesz)
        memcpy(layout_->code.data() + ph.p_vaddr, elf_.data() + ph.p_offset, ph.p_filesz);
    }
    return true;
  }

  u64 RegionSize() const {
    return u64{layout_->code_size} + layout_->rodata_size + layout_->data_size;
  }

  // Reads size bytes at address vaddr of the laid-out region.
  bool ReadRegion(u64 vaddr, void *out, u64 size) const {
    const std::vector<u8> &code = layout_->code;
    // Bounded by the bytes held in code, not by RegionSize, so an address in the unstored tail
    // fails.
    if (vaddr > code.size() || size > code.size() - vaddr) return false;
    memcpy(out, code.data() + vaddr, size);
    return true;
  }

  // Reads the entries from the file until DT_NULL or the segment's end. The relocation tags can
  // come in different orders, so they are just stored here and checked together in
  // ApplyRelocations.
  bool ReadDynamic() {
    if (dynamic_.p_type != PT_DYNAMIC) return true;  // nothing to relocate or run
    if (dynamic_.p_filesz % sizeof(Elf64_Dyn)) return Fail("malformed dynamic section");
    for (u64 at = 0; at < dynamic_.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      if (!Read(dynamic_.p_offset + at, &d, sizeof d)) return Fail("dynamic section outside the file");
      // Tested outside the switch, where break ends the loop rather than the switch.
      if (d.d_tag == DT_NULL) break;
      switch (d.d_tag) {
        case DT_NEEDED:
          return Fail("imports a shared library");
        case DT_INIT:
        case DT_FINI:
        case DT_INIT_ARRAY:
        case DT_FINI_ARRAY:
        case DT_PREINIT_ARRAY:
          return Fail("has initialiser or finaliser code, which the host never runs");
        case DT_RELA:
          rela_ = d.d_un.d_ptr;
          break;
        case DT_RELASZ:
          rela_size_ = d.d_un.d_val;
          break;
        case DT_RELAENT:
          rela_entry_ = d.d_un.d_val;
          break;
        case DT_REL:
        case DT_RELSZ:
        case DT_JMPREL:
        case DT_PLTRELSZ:
        case DT_RELR:
        case DT_RELRSZ:
          // A zero value passes, so an empty table of another kind is no reason to refuse.
          if (d.d_un.d_val) return Fail("has relocations of another kind than RELA (REL, PLT or RELR)");
          break;
        default:
          break;
      }
    }
    return true;
  }

  // Looks through the section headers for dynamic symbol tables and refuses the first undefined
  // symbol. A file with sections but no such table passes.
  bool CheckSymbols() {
    if (header_.e_shnum == 0) return Fail("no section headers to find the dynamic symbols");
    for (u32 i = 0; i < header_.e_shnum; i++) {
      Elf64_Shdr sh;
      if (!Read(header_.e_shoff + u64{i} * sizeof sh, &sh, sizeof sh)) {
        return Fail("section headers outside the file");
      }
      if (sh.sh_type != SHT_DYNSYM) continue;
      Elf64_Shdr names;
      if (sh.sh_link >= header_.e_shnum ||
          !Read(header_.e_shoff + u64{sh.sh_link} * sizeof names, &names, sizeof names)) {
        return Fail("dynamic symbols without their names");
      }
      // Starts at the second entry because ELF reserves the first as a null symbol, which is
      // itself undefined and would refuse every file.
      for (u64 at = sizeof(Elf64_Sym); at + sizeof(Elf64_Sym) <= sh.sh_size;
           at += sizeof(Elf64_Sym)) {
        Elf64_Sym sym;
        if (!Read(sh.sh_offset + at, &sym, sizeof sym)) return Fail("dynamic symbols outside the file");
        if (sym.st_shndx != SHN_UNDEF) continue;
        return Fail("undefined dynamic symbol " + SymbolName(names, sym.st_name));
      }
    }
    return true;
  }

  // Used for the error text alone, so a bad offset or a missing terminator shortens the name
  // instead of failing. The 128-character cap bounds the message.
  std::string SymbolName(const Elf64_Shdr &names, u32 offset) const {
    std::string name;
    for (u64 at = offset; at < names.sh_size && name.size() < 128; at++) {
      char c;
      if (!Read(names.sh_offset + at, &c, 1) || c == 0) break;
      name += c;
    }
    return name.empty() ? "(unnamed)" : name;
  }

  bool ApplyRelocations() {
    if (rela_size_ == 0) return true;
    if (rela_entry_ != sizeof(Elf64_Rela) || rela_size_ % sizeof(Elf64_Rela)) {
      return Fail("malformed relocation table");
    }
    for (u64 at = 0; at < rela_size_; at += sizeof(Elf64_Rela)) {
      Elf64_Rela r;
      // DT_RELA holds an address, so the table is read from the laid-out region rather than at a
      // file offset.
      if (!ReadRegion(rela_ + at, &r, sizeof r)) return Fail("relocation table outside the image");
      u32 type = ELF64_R_TYPE(r.r_info);
      if (type != R_X86_64_RELATIVE || ELF64_R_SYM(r.r_info) != 0) {
        return Fail("relocation of type " + std::to_string(type) + " at " + hex(r.r_offset) +
                    ": only R_X86_64_RELATIVE is supported");
      }
      // The limit is tested first, so adding 8 cannot wrap. The whole word and the address it will
      // point at must both lie inside the region.
      if (r.r_offset >= kRelocationLimit || r.r_offset + 8 > RegionSize() || r.r_addend < 0 ||
          static_cast<u64>(r.r_addend) >= RegionSize()) {
        return Fail("relocation at " + hex(r.r_offset) + " outside the image");
      }
      std::vector<u8> &code = layout_->code;
      // A relocated word may lie in the unstored tail. With 0x3004 bytes held and a word at
      // 0x3000, code grows to 0x3008.
      if (code.size() < r.r_offset + 8) code.resize(r.r_offset + 8, 0);
      u64 addend = static_cast<u64>(r.r_addend);
      // A RELATIVE relocation means base plus addend. The addend is stored now and the offset
      // listed, leaving the host to add the base.
      memcpy(code.data() + r.r_offset, &addend, 8);
      layout_->relocations.push_back(static_cast<u32>(r.r_offset));
    }
    return true;
  }

  // Accepts an entry within the stored bytes of an executable segment; its zero-filled tail does
  // not count.
  bool CheckEntry() {
    for (const Elf64_Phdr &ph : segments_) {
      if ((ph.p_flags & PF_X) && header_.e_entry >= ph.p_vaddr &&
          header_.e_entry < ph.p_vaddr + ph.p_filesz) {
        layout_->entry = static_cast<u32>(header_.e_entry);
        return true;
      }
    }
    return Fail("the entry point " + hex(header_.e_entry) + " is not in code");
  }

  const std::vector<u8> &elf_;
  ImageLayout *layout_;
  std::string *error_;
  Elf64_Ehdr header_{};
  // Zeroed at first, so its type stays PT_NULL until a dynamic segment is found.
  Elf64_Phdr dynamic_{};
  std::vector<Elf64_Phdr> segments_;
  u64 rela_ = 0, rela_size_ = 0, rela_entry_ = 0;
};

}  // namespace

// Clears the layout first so that nothing of an earlier image remains. After a refusal it may be
// partly filled, and error is written only then.
bool layout_elf(const std::vector<u8> &elf, ImageLayout *layout, std::string *error) {
  *layout = ImageLayout{};
  return ElfReader(elf, layout, error).Run();
}

}  // namespace modpack
