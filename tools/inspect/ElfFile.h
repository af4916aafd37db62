// What the ELF header and the dynamic symbol table of a file say, read
// without loading the file.
#ifndef DVRCORE_TOOLS_ELFFILE_H
#define DVRCORE_TOOLS_ELFFILE_H

#include <cstdint>
#include <string>
#include <vector>

struct ElfFile {
  int Class = 0;  // 32 or 64
  bool LittleEndian = true;
  uint16_t Type = 0;     // ET_DYN for a shared object
  uint16_t Machine = 0;  // EM_*
  bool HasDynamicSymbols = false;
  // Names of the functions and objects the file defines and exports.
  std::vector<std::string> Exported;

  // Reads `path`; false with the reason in `error` when it is no ELF file
  // or is cut short.
  bool Read(const std::string& path, std::string& error);
  // "ELF 32-bit LSB shared object, ARM"
  std::string Describe() const;
};

// The ELF class, byte order and machine of the programs of this build.
ElfFile NativeElf();
std::string MachineName(uint16_t machine);

#endif  // DVRCORE_TOOLS_ELFFILE_H
