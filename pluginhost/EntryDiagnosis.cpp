/*
 * Explains a missing plugin entry point by looking for a C++-mangled export of the same name.
 * MangledExport parses the library's ELF section headers straight from the file and collects
 * defined global or weak functions from each dynamic symbol table. It then demangles each _Z name
 * and compares its last scope element with the entry. MissingEntryText turns a hit into advice to
 * declare the entry points extern "C". Every offset and size taken from the file is checked
 * against the file size before use, and an exception while reading gives no hint.
 */
#include "pluginhost/EntryDiagnosis.h"

#include <cxxabi.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <vector>

namespace {

// Reads count raw objects of T at offset; false when the stream failed, a short read past the end
// included.
template <typename T>
bool ReadAt(std::ifstream& file, std::streamoff offset, T* out, std::size_t count = 1) {
  file.seekg(offset);
  file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(sizeof(T) * count));
  return static_cast<bool>(file);
}

// The names of the defined global functions in the dynamic symbol table.
std::vector<std::string> ExportedFunctions(const std::string& path) {
  std::vector<std::string> names;
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  // Sizes are checked against the file before anything is allocated for
  // them: a damaged library must not cost more than its own size.
  auto fileSize = static_cast<std::uint64_t>(file.tellg());
  // The range must lie inside the file; size is compared with fileSize - offset so that offset +
  // size can't wrap, e.g. offset 16 with size 2^64-8 is refused.
  auto fits = [fileSize](std::uint64_t offset, std::uint64_t size) {
    return offset <= fileSize && size <= fileSize - offset;
  };
  ElfW(Ehdr) header;
  if (!ReadAt(file, 0, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_shentsize != sizeof(ElfW(Shdr))) {
    return names;
  }
  if (!fits(header.e_shoff, std::uint64_t(header.e_shnum) * sizeof(ElfW(Shdr)))) return names;
  std::vector<ElfW(Shdr)> sections(header.e_shnum);
  if (sections.empty() ||
      !ReadAt(file, static_cast<std::streamoff>(header.e_shoff), sections.data(), sections.size())) {
    return names;
  }
  for (const ElfW(Shdr) & table : sections) {
    // A symbol table's sh_link names its string table; an index past the section count skips that
    // table.
    if (table.sh_type != SHT_DYNSYM || table.sh_link >= sections.size()) continue;
    const ElfW(Shdr)& strings = sections[table.sh_link];
    if (!fits(strings.sh_offset, strings.sh_size) || !fits(table.sh_offset, table.sh_size)) return names;
    // One extra zero byte ends the last name even when the section lacks its own terminator.
    std::vector<char> text(strings.sh_size + 1, '\0');
    // Trailing bytes too few for a whole symbol are ignored.
    std::vector<ElfW(Sym)> symbols(table.sh_size / sizeof(ElfW(Sym)));
    if (!ReadAt(file, static_cast<std::streamoff>(strings.sh_offset), text.data(), strings.sh_size) ||
        (!symbols.empty() &&
         !ReadAt(file, static_cast<std::streamoff>(table.sh_offset), symbols.data(), symbols.size()))) {
      return names;
    }
    for (const ElfW(Sym) & symbol : symbols) {
      // The high four bits of st_info hold the binding, the low four the type.
      unsigned binding = symbol.st_info >> 4;
      if ((symbol.st_info & 0xf) != STT_FUNC || symbol.st_shndx == SHN_UNDEF ||
          (binding != STB_GLOBAL && binding != STB_WEAK) || symbol.st_name >= strings.sh_size) {
        continue;
      }
      names.emplace_back(&text[symbol.st_name]);
    }
  }
  return names;
}

// The function name of a demangled signature: "ns::Load(void*, void*)" -> "Load".
std::string FunctionName(const std::string& signature) {
  std::string name = signature.substr(0, signature.find('('));
  std::size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

}  // namespace

std::string MangledExport(const std::string& path, const char* entry) {
  std::vector<std::string> exported;
  try {
    exported = ExportedFunctions(path);
  } catch (const std::exception&) {
    return "";  // no hint then; the missing entry point is still named
  }
  for (const std::string& name : exported) {
    if (name.compare(0, 2, "_Z") != 0) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (!demangled) continue;
    std::string signature = demangled;
    std::free(demangled);
    if (FunctionName(signature) == entry) return name + " (" + signature + ")";
  }
  return "";
}

std::string MissingEntryText(const char* entry, const std::string& mangled) {
  std::string text = std::string("exports no \"") + entry + "\"";
  if (!mangled.empty()) {
    text += ", only the C++ name " + mangled + ": declare the entry points extern \"C\"";
  }
  return text;
}
