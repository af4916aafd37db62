/*
 * Parses an ELF file's identification bytes, header and dynamic symbol table from a copy of the
 * whole file held in memory, without mapping or loading it. Read checks the magic, class and byte
 * order, then hands a Bytes reader, which swaps each field when the file's byte order differs from
 * the host's, to ReadSymbols, instantiated with the 32- or 64-bit layouts of <elf.h>. ReadSymbols
 * fills Type and Machine, walks the section table for dynamic symbol sections, follows each one's
 * link to its string table and appends the names of defined, visible global, weak or unique
 * symbols to Exported. NativeElf describes this build's own target for comparison, and Describe
 * and MachineName turn the numbers into text.
 */
#include "ElfFile.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Reads fields of either byte order out of the file's bytes, checking bounds.
class Bytes {
 public:
  // Holds a reference to the caller's string, not a copy, so the string must outlive the reader;
  // in Read both live in the same scope.
  Bytes(const std::string& data, bool swap) : Data(data), Swap(swap) {}

  // Written as a subtraction after checking the offset, so offset plus length can't wrap around:
  // with 100 bytes, offset 90 and length 20 fail because 20 > 100 - 90.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= Data.size() && length <= Data.size() - offset; }

  // Reads sizeof(T) bytes with memcpy, so unaligned offsets work, and checks no bounds itself:
  // ReadSymbols calls Has on each range first. With Swap set the bytes are reversed, so a uint16_t
  // stored as 0x12 0x34 in a big-endian file reads as 0x1234 on a little-endian host.
  template <typename T>
  T Get(uint64_t offset) const {
    T value;
    memcpy(&value, Data.data() + offset, sizeof value);
    if (Swap) {
      T swapped;
      auto* from = reinterpret_cast<unsigned char*>(&value);
      auto* to = reinterpret_cast<unsigned char*>(&swapped);
      for (std::size_t i = 0; i < sizeof value; ++i) to[i] = from[sizeof value - 1 - i];
      value = swapped;
    }
    return value;
  }

  // The NUL-ended string at `offset` within [begin, end).
  bool String(uint64_t begin, uint64_t end, uint64_t offset, std::string& text) const {
    // The search for the NUL stays inside the table: with begin 1000, end 1010 and offset 7 only
    // three bytes are searched, and a name that runs to the end of the table unterminated is
    // refused rather than read past.
    if (end > Data.size() || offset >= end - begin) return false;
    const char* start = Data.data() + begin + offset;
    const void* nul = memchr(start, 0, end - begin - offset);
    if (!nul) return false;
    text.assign(start, static_cast<const char*>(nul));
    return true;
  }

 private:
  const std::string& Data;
  bool Swap;
};

// The layouts of both classes, by the sizes <elf.h> gives them.
template <typename Ehdr, typename Shdr, typename Sym>
bool ReadSymbols(const Bytes& bytes, ElfFile& file, std::string& error) {
  // Every header field read below lies inside sizeof(Ehdr), so this one check covers them all.
  if (!bytes.Has(0, sizeof(Ehdr))) {
    error = "ELF header cut short";
    return false;
  }
  file.Type = bytes.Get<uint16_t>(offsetof(Ehdr, e_type));
  file.Machine = bytes.Get<uint16_t>(offsetof(Ehdr, e_machine));
  // decltype gives the class's own width for the offset, 32 or 64 bits, which is then widened to
  // 64.
  uint64_t sections = bytes.Get<decltype(Ehdr::e_shoff)>(offsetof(Ehdr, e_shoff));
  uint16_t entrySize = bytes.Get<uint16_t>(offsetof(Ehdr, e_shentsize));
  uint16_t count = bytes.Get<uint16_t>(offsetof(Ehdr, e_shnum));
  // A file without a section table is not an error: Exported stays empty and HasDynamicSymbols
  // false.
  if (sections == 0 || count == 0) return true;  // no section table: no symbols to read
  // Entries are stepped by the file's own entry size, which may exceed sizeof(Shdr) but not fall
  // below it, so every field read through `field` stays inside its entry; the product is taken in
  // 64 bits so 65535 entries of 65535 bytes can't overflow.
  if (entrySize < sizeof(Shdr) || !bytes.Has(sections, uint64_t{entrySize} * count)) {
    error = "section table cut short";
    return false;
  }
  auto field = [&](uint16_t index, std::size_t offset) { return sections + uint64_t{entrySize} * index + offset; };
  for (uint16_t i = 0; i < count; ++i) {
    // Only dynamic symbol sections are read; any other symbol table in the file is skipped.
    if (bytes.Get<uint32_t>(field(i, offsetof(Shdr, sh_type))) != SHT_DYNSYM) continue;
    file.HasDynamicSymbols = true;
    uint64_t symbols = bytes.Get<decltype(Shdr::sh_offset)>(field(i, offsetof(Shdr, sh_offset)));
    uint64_t size = bytes.Get<decltype(Shdr::sh_size)>(field(i, offsetof(Shdr, sh_size)));
    uint32_t link = bytes.Get<uint32_t>(field(i, offsetof(Shdr, sh_link)));
    // The link is an index into the same section table and is used to read the string table's
    // header, so it must be below the section count before `field` is called with it.
    if (link >= count || !bytes.Has(symbols, size)) {
      error = "dynamic symbol table cut short";
      return false;
    }
    uint64_t strings =
        bytes.Get<decltype(Shdr::sh_offset)>(field(static_cast<uint16_t>(link), offsetof(Shdr, sh_offset)));
    uint64_t stringsSize =
        bytes.Get<decltype(Shdr::sh_size)>(field(static_cast<uint16_t>(link), offsetof(Shdr, sh_size)));
    if (!bytes.Has(strings, stringsSize)) {
      error = "dynamic string table cut short";
      return false;
    }
    // Steps by the entry size of the class, 16 bytes for 32-bit and 24 for 64-bit; a trailing
    // partial entry is ignored, so a 50-byte 64-bit table yields two symbols.
    for (uint64_t at = symbols; at + sizeof(Sym) <= symbols + size; at += sizeof(Sym)) {
      uint16_t section = bytes.Get<uint16_t>(at + offsetof(Sym, st_shndx));
      unsigned char info = bytes.Get<unsigned char>(at + offsetof(Sym, st_info));
      unsigned char other = bytes.Get<unsigned char>(at + offsetof(Sym, st_other));
      // The binding sits in the high four bits of st_info and the type in the low four: 0x12 is a
      // global function; the visibility is the low two bits of st_other.
      int binding = info >> 4;
      int type = info & 0xf;
      int visibility = other & 0x3;
      // Undefined symbols are references to other objects, not definitions this file offers.
      if (section == SHN_UNDEF) continue;
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      if (visibility == STV_HIDDEN || visibility == STV_INTERNAL) continue;
      if (type != STT_FUNC && type != STT_OBJECT && type != STT_GNU_IFUNC && type != STT_NOTYPE) continue;
      std::string name;
      // A name offset outside the string table skips just that symbol instead of failing the whole
      // read.
      if (!bytes.String(strings, strings + stringsSize, bytes.Get<uint32_t>(at + offsetof(Sym, st_name)), name)) {
        continue;
      }
      if (!name.empty()) file.Exported.push_back(name);
    }
  }
  return true;
}

}  // namespace

// The whole file is read into memory once; every later field comes from that copy.
bool ElfFile::Read(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::string("can't open: ") + strerror(errno);
    return false;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file shorter than the identification bytes, or without the ELF magic at its start, is
  // refused before any field is read.
  if (data.size() < EI_NIDENT || memcmp(data.data(), ELFMAG, SELFMAG) != 0) {
    error = "not an ELF file";
    return false;
  }
  unsigned char elfClass = static_cast<unsigned char>(data[EI_CLASS]);
  unsigned char order = static_cast<unsigned char>(data[EI_DATA]);
  // Any other class or byte order would give unknown layouts, so the file is refused here.
  if ((elfClass != ELFCLASS32 && elfClass != ELFCLASS64) || (order != ELFDATA2LSB && order != ELFDATA2MSB)) {
    error = "unknown ELF class or byte order";
    return false;
  }
  Class = elfClass == ELFCLASS32 ? 32 : 64;
  LittleEndian = order == ELFDATA2LSB;
  Exported.clear();
  // Fields are swapped only when the file's order differs from the host's, e.g. a big-endian file
  // read on a little-endian host.
  bool hostLittle = NativeElf().LittleEndian;
  Bytes bytes(data, LittleEndian != hostLittle);
  // Picks the 32- or 64-bit layouts by the class just read; both share the one template.
  return Class == 32 ? ReadSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(bytes, *this, error)
                     : ReadSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(bytes, *this, error);
}

// Gives e.g. "ELF 64-bit LSB shared object, x86-64"; a type with no name here shows as its number,
// "file of type 4".
std::string ElfFile::Describe() const {
  std::string type = Type == ET_DYN    ? "shared object"
                     : Type == ET_EXEC ? "executable"
                     : Type == ET_REL  ? "relocatable object"
                                       : "file of type " + std::to_string(Type);
  return "ELF " + std::to_string(Class) + "-bit " + (LittleEndian ? "LSB " : "MSB ") + type + ", " +
         MachineName(Machine);
}

// Built from compile-time facts: the class from the pointer size (8 bytes give 64) and the byte
// order from the compiler, with Type fixed to ET_DYN; an unlisted machine stops the build.
ElfFile NativeElf() {
  ElfFile file;
  file.Class = sizeof(void*) * 8;
  file.LittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  file.Type = ET_DYN;
#if defined(__arm__)
  file.Machine = EM_ARM;
#elif defined(__aarch64__)
  file.Machine = EM_AARCH64;
#elif defined(__x86_64__)
  file.Machine = EM_X86_64;
#elif defined(__i386__)
  file.Machine = EM_386;
#elif defined(__riscv)
  file.Machine = EM_RISCV;
#else
#error "unknown machine: add its EM_ value"
#endif
  return file;
}

// Machines without a name here show as their number, "machine 183".
std::string MachineName(uint16_t machine) {
  switch (machine) {
    case EM_ARM:
      return "ARM";
    case EM_AARCH64:
      return "AArch64";
    case EM_X86_64:
      return "x86-64";
    case EM_386:
      return "x86";
    case EM_RISCV:
      return "RISC-V";
    case EM_MIPS:
      return "MIPS";
    case EM_PPC:
      return "PowerPC";
    case EM_PPC64:
      return "PowerPC 64";
    default:
      return "machine " + std::to_string(machine);
  }
}
