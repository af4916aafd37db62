// dvrinspect: what a plugin file offers the core, told without the core.
//
// Reads the ELF header and the dynamic symbols of each file itself, then
// loads the file in a child process with a stub event procedure and calls
// its Load to read the self-description, and warns about what the core
// would reject or treat specially.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ElfFile.h"
#include "Numbers.h"
#include "PluginTable.h"
#include "dvrcore/plugin.h"

namespace {

// Exit values for --check; main returns STATUS_ERRORS also for a usage error and, without --check,
// for a file that can't be read.
constexpr int STATUS_WARNINGS = 1;
constexpr int STATUS_ERRORS = 2;
// How long Load may take in the child before it counts as hung.
constexpr int LOAD_TIMEOUT_MS = 10000;
// IDs the core treats specially.
constexpr uint32_t FIRST_IN_TABLE_ID = 0x00060000u;
// Both reserved IDs are compared with the ID Load reports and lead only to warnings, never to
// errors.
constexpr uint32_t NEVER_UNMAPPED_ID = 0x00470000u;

// The order here is the order of the entry-point lines in each report; only a missing Load is an
// error.
const char* const ENTRY_POINTS[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};
// One value per accept mask, in the order of AcceptMask; they are only printed beside each mask
// and take no part in any check.
const uint32_t ROUTING_FLAGS[ACCEPT_MASK_COUNT] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x400};

const char USAGE[] =
    "NAME\n"
    "    dvrinspect - show what plugin files offer the dvrcore core\n"
    "\n"
    "SYNOPSIS\n"
    "    dvrinspect [--check] FILE...\n"
    "\n"
    "DESCRIPTION\n"
    "    For each FILE: its ELF class and machine against those of the core this\n"
    "    tool was built with; which of the eight entry points (Load, Unload, Open,\n"
    "    Close, Read, Write, Seek, IOCTL) it exports, with C++ symbols that have an\n"
    "    entry point's name but not C linkage; and the self-description its Load\n"
    "    returns: ID and the packet targets it answers (in hex), display name,\n"
    "    block version, flags, and each accept mask with the type codes it lets\n"
    "    through, for queued events (Write) and request events (Read). Load runs\n"
    "    in a child process with a stub event procedure; log records it raises\n"
    "    are shown. A file built for another machine is not loaded: an armhf\n"
    "    plugin is inspected by the armhf build of dvrinspect under qemu-arm.\n"
    "\n"
    "    Errors are what makes the core reject the file: wrong machine, no Load,\n"
    "    a failed Load, the core's own ID, an ID another FILE reports too.\n"
    "    Warnings: a flag without the entry point it needs, a reserved ID\n"
    "    (0x00060000 goes first in the table, 0x00470000 is never unmapped), an ID\n"
    "    not of the form 0x0NNN0000, target ranges shared with another FILE.\n"
    "\n"
    "OPTIONS\n"
    "    --check   exit status for a build: 0 clean, 1 warnings, 2 errors\n"
    "    --help    show this text\n"
    "\n"
    "EXIT STATUS\n"
    "    Without --check: 0, or 2 for a usage error or a file that can't be read.\n"
    "    With --check: 0 when no file has a warning or an error, 1 when there are\n"
    "    warnings only, 2 when there is an error.\n";

// In the child: where the stub event procedure reports log records.
int ReportFd = -1;

// Loops because write may take part of the text; on an error or a zero-length write it gives up
// silently, so a record can be lost but the child never blocks here.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = write(fd, text.data() + done, text.size() - done);
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

// The channel from the child is line-based with tab-separated fields, so a newline or tab inside a
// logged text would split the record.
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\t' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

// Plugins find the core's event entry under this name in the executable;
// here it stands in for it while Load runs.
extern "C" __attribute__((visibility("default"))) int FlatPluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
  // Every event is refused unless it is a log text record taken below, which alone sets RESULT_OK.
  if (out) out->Result = RESULT_REFUSED;
  if (!in) return 0;
  // A packet for the parent is compared for exact equality, while the log test below treats Kind
  // as a set of bits; the data is freed here and nothing is sent on.
  if (in->Kind == EVENT_SEND_TO_PARENT) {
    free(in->Data);
    return 0;
  }
  // Reports only in the child, where ReportFd is set, and only text records with data.
  if ((in->Kind & EVENT_LOG) && in->TypeCode == TYPE_LOG_TEXT && in->Data && ReportFd >= 0) {
    // strnlen bounds the text by Length, so a record without a NUL within Length is cut at Length.
    std::string text(static_cast<const char*>(in->Data), strnlen(static_cast<const char*>(in->Data), in->Length));
    WriteAll(ReportFd, "log\t" + std::to_string(in->Level) + "\t" + OneLine(text) + "\n");
    if (out) out->Result = RESULT_OK;
  }
  return 0;
}

namespace {

// Load's return value and the output block exactly as the child saw it, copied byte for byte from
// the hex the child sent.
struct Descriptor {
  int32_t Returned = 0;
  _LoadParmsOut Block{};
};

// Everything said about one file, printed by main in the order lines, errors, warnings; Unreadable
// is set only when the ELF read fails and alone decides the exit status without --check.
struct Report {
  std::string Path;
  std::string Name;  // file name without folder
  std::vector<std::string> Lines;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;
  std::optional<Descriptor> Desc;
  bool Unreadable = false;
};

// Returns an empty string for anything that isn't a valid mangled name; the unique_ptr frees the
// buffer __cxa_demangle allocates.
std::string Demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&free)> text(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status), free);
  return status == 0 && text ? text.get() : "";
}

// The unqualified function name of a demangled symbol: "ns::Load(void*, void*)" -> "Load".
std::string BaseName(const std::string& demangled) {
  // A name without parentheses, such as a variable, is taken whole; the last "::" wins, so
  // "a::b::Load(int)" gives "Load".
  std::string name = demangled.substr(0, demangled.find('('));
  std::size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

// tolower is given unsigned char values, since a negative char would be outside its domain.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
         });
}

// Exported symbols that look like `entry` but that the core's lookup of the
// exact C name won't find.
std::vector<std::string> LookAlikes(const ElfFile& elf, const std::string& entry) {
  // Two kinds of near miss: a mangled symbol whose demangled base name is the entry, e.g.
  // _Z4LoadPvS_ for Load(void*, void*), and a plain name equal but for case, e.g. "ioctl" for
  // IOCTL; the exact name itself is never listed.
  std::vector<std::string> found;
  for (const std::string& symbol : elf.Exported) {
    if (symbol.rfind("_Z", 0) == 0) {
      std::string demangled = Demangle(symbol);
      if (!demangled.empty() && BaseName(demangled) == entry) {
        found.push_back("C++ symbol " + symbol + " (" + demangled + "): declare it extern \"C\"");
      }
    } else if (symbol != entry && SameIgnoringCase(symbol, entry)) {
      found.push_back("symbol " + symbol + ": the name must be " + entry + " exactly");
    }
  }
  return found;
}

// Runs Load in a child process: the block it fills and what it logged.
std::optional<Descriptor> CallLoad(const std::string& path, Report& report) {
  // The child writes its records into this pipe; close-on-exec keeps both ends out of any program
  // the plugin might start.
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    report.Errors.push_back(std::string("can't run Load: ") + strerror(errno));
    return std::nullopt;
  }
  // Flushed before the fork so that nothing still buffered is copied into the child and printed
  // twice.
  fflush(stdout);
  pid_t child = fork();
  if (child < 0) {
    report.Errors.push_back(std::string("can't run Load: ") + strerror(errno));
    close(channel[0]);
    close(channel[1]);
    return std::nullopt;
  }
  // Load runs in the child so that a crash, a hang or an exit inside the plugin can't end this
  // tool; only text lines come back.
  if (child == 0) {
    close(channel[0]);
    ReportFd = channel[1];
    // What the plugin prints must not mix with the report.
    dup2(STDERR_FILENO, STDOUT_FILENO);
    // RTLD_NOW resolves every symbol at once, so a missing one shows as a dlerror record here
    // rather than as a crash later.
    void* library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) {
      const char* error = dlerror();
      WriteAll(ReportFd, std::string("dlerror\t") + OneLine(error ? error : "unknown error") + "\n");
      // _exit skips atexit handlers and stdio flushing in the child; the status 0 carries no
      // meaning, the parent goes by the records it reads.
      _exit(0);
    }
    auto load = reinterpret_cast<PLUGINENTRY>(dlsym(library, "Load"));
    if (!load) {
      WriteAll(ReportFd, "noload\n");
      _exit(0);
    }
    static char core[64];  // an opaque, valid address in place of the core object
    _LoadParmsIn in = {sizeof in, LOAD_PARMS_IN_VERSION, core, FlatPluginEvent};
    _LoadParmsOut out;
    // Zeroed first so that fields Load leaves alone read as 0 and padding has a known value, since
    // every byte is sent back.
    memset(&out, 0, sizeof out);
    out.Size = sizeof out;
    out.Version = PARMS_VERSION;
    int32_t returned = load(&in, &out);
    std::string hex;
    char digits[3];
    const auto* bytes = reinterpret_cast<const unsigned char*>(&out);
    // Each byte becomes two hex digits, so a block of N bytes gives 2N digits; the parent refuses
    // any other length.
    for (std::size_t i = 0; i < sizeof out; ++i) {
      snprintf(digits, sizeof digits, "%02x", bytes[i]);
      hex += digits;
    }
    WriteAll(ReportFd, "desc\t" + std::to_string(returned) + "\t" + hex + "\n");
    _exit(0);
  }
  // The parent drops its write end so that read returns 0 once the child has closed its own, which
  // ends the loop below.
  close(channel[1]);
  std::string text;
  // An absolute deadline, so interrupted polls and partial reads never lengthen the total wait
  // beyond ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(LOAD_TIMEOUT_MS);
  bool timedOut = false;
  for (;;) {
    long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd ready = {channel[0], POLLIN, 0};
    int polled = poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    // A timeout or a failed poll loops back, and the deadline test above ends the loop.
    if (polled <= 0) continue;
    char buffer[4096];
    ssize_t got = read(channel[0], buffer, sizeof buffer);
    // End of file: the child has ended or closed its end; a read error ends the loop the same way.
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  // The child is killed only after a timeout, but reaped in every case, with waitpid retried when
  // a signal interrupts it.
  if (timedOut) kill(child, SIGKILL);
  int raw = 0;
  while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
  }

  std::optional<Descriptor> result;
  std::size_t at = 0;
  // Records are taken line by line; a last line without its newline, as from a child killed
  // mid-write, is ignored.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    std::string line = text.substr(at, end - at);
    at = end + 1;
    std::string kind = line.substr(0, line.find('\t'));
    // A record without a tab, such as "noload", has an empty rest.
    std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : "";
    if (kind == "log") {
      std::size_t tab = rest.find('\t');
      report.Lines.push_back("  logged during Load, level " + rest.substr(0, tab) + ": " +
                             (tab == std::string::npos ? "" : rest.substr(tab + 1)));
    } else if (kind == "dlerror") {
      report.Errors.push_back("the loader refuses it: " + rest);
    } else if (kind == "noload") {
      report.Errors.push_back("the loader finds no Load");
    } else if (kind == "desc") {
      std::size_t tab = rest.find('\t');
      Descriptor desc;
      desc.Returned = static_cast<int32_t>(strtol(rest.substr(0, tab).c_str(), nullptr, 10));
      std::string bytes;
      // The block is taken only when its hex decodes to exactly sizeof Block bytes; otherwise no
      // descriptor is returned and no error is added for it.
      if (tab != std::string::npos && ParseHexBytes(rest.substr(tab + 1), bytes) && bytes.size() == sizeof desc.Block) {
        memcpy(&desc.Block, bytes.data(), sizeof desc.Block);
        result = desc;
      }
    }
  }
  // A timeout is reported before anything else; a child ended by a signal is reported with the
  // signal's short name, e.g. SIGSEGV.
  if (timedOut) {
    report.Errors.push_back("Load did not return within " + std::to_string(LOAD_TIMEOUT_MS / 1000) + " s");
  } else if (WIFSIGNALED(raw)) {
    const char* name = sigabbrev_np(WTERMSIG(raw));
    report.Errors.push_back(std::string("Load crashed with ") + (name ? "SIG" + std::string(name) : "a signal"));
  }
  return result;
}

// Which type codes a mask lets through on each road: the bits a type code
// may have, and the core's own codes among them.
std::string Accepted(uint32_t mask, bool queued) {
  // The dispatch loop's match word drops bit 31 of the type code.
  uint32_t bits = queued ? (mask & 0x00FFFFFFu) | ((mask & 0xFE000000u) >> 1) | 0x80000000u
                         : (mask & 0x00FFFFFFu) | ((mask & 0x7F800000u) << 1);
  // Queued: the low 24 bits stay, mask bits 25-31 move down one place and bit 31 is always set;
  // request: bits 23-30 move up one place. A mask of 0 therefore lets through "type codes 0 and
  // 0x80000000 only" when queued and "type code 0 only" for requests.
  std::string text = bits == 0             ? "type code 0 only"
                     : bits == 0x80000000u ? "type codes 0 and 0x80000000 only"
                                           : "type codes within " + Hex32(bits);
  std::vector<std::string> names;
  const std::pair<uint32_t, const char*> known[] = {{TYPE_LOG_TEXT, "TYPE_LOG_TEXT"},
                                                    {TYPE_XML_DOCUMENT, "TYPE_XML_DOCUMENT"}};
  for (const auto& code : known) {
    // A known type code passes when its match word for this road has no bit outside the mask.
    uint32_t word = queued ? DISPATCH_MATCH_WORD(code.first) : REQUEST_MATCH_WORD(code.first);
    if ((word & ~mask) == 0) names.push_back(code.second);
  }
  // The names follow in parentheses, e.g. " (TYPE_LOG_TEXT, TYPE_XML_DOCUMENT)".
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : " (") + names[i];
  if (!names.empty()) text += ")";
  return text;
}

// Adds the descriptor's lines and its checks to the report; after a failed Load only the result
// line and the error are added.
void DescribeDescriptor(const Descriptor& desc, const std::set<std::string>& exported, Report& report) {
  const _LoadParmsOut& block = desc.Block;
  char line[256];
  snprintf(line, sizeof line, "  Load returned %d, Error %u", desc.Returned, block.Error);
  report.Lines.push_back(line);
  if (desc.Returned != 0 || block.Error != 0) {
    report.Errors.push_back("Load failed: the core unmaps the library again");
    return;
  }
  report.Lines.push_back("  ID          " + Hex32(block.ID) + ", answers targets " + Hex32(FirstTarget(block.ID)) +
                         "-" + Hex32(LastTarget(block.ID)));
  // The display name is derived from the file's name, not from anything in the block.
  report.Lines.push_back("  name        " + DisplayName(report.Name));
  snprintf(line, sizeof line, "  block       Size %u, Version %u", block.Size, block.Version);
  report.Lines.push_back(line);
  std::string flags;
  if (block.WantWorkerThread) flags += " WantWorkerThread";
  if (block.WantAsyncReader) flags += " WantAsyncReader";
  if (block.AcceptsWrites) flags += " AcceptsWrites";
  report.Lines.push_back("  flags      " + (flags.empty() ? std::string(" none") : flags));
  report.Lines.push_back("  masks       flag   mask        queued events (Write)  |  request events (Read)");
  for (int i = 0; i < ACCEPT_MASK_COUNT; ++i) {
    uint32_t mask = block.AcceptMask[i];
    snprintf(line, sizeof line, "    [%d]       0x%03X  %s  ", i, ROUTING_FLAGS[i], Hex32(mask).c_str());
    report.Lines.push_back(line + Accepted(mask, true) + "  |  " + Accepted(mask, false));
  }
  report.Lines.push_back("  (configuration documents reach IOCTL whatever the masks)");

  // Warns when a flag is set but the entry point that flag relies on is missing from the exported
  // names.
  auto needs = [&](bool flag, const char* flagName, const char* entry, const char* what) {
    if (flag && !exported.count(entry)) {
      report.Warnings.push_back(std::string(flagName) + " is set but " + entry + " is not exported: " + what);
    }
  };
  needs(block.WantWorkerThread, "WantWorkerThread", "IOCTL", "the worker thread has nothing to run");
  needs(block.WantAsyncReader, "WantAsyncReader", "Read", "the reader threads have nothing to run");
  needs(block.AcceptsWrites, "AcceptsWrites", "Write", "no queued event reaches the plugin");

  // The core's own ID is an error, and the reserved-ID and form checks are skipped for it.
  if (block.ID == CORE_MODULE_ID) {
    report.Errors.push_back("ID " + Hex32(block.ID) + " is the core's own: the core rejects the plugin");
  } else {
    if (block.ID == FIRST_IN_TABLE_ID) {
      report.Warnings.push_back("reserved ID " + Hex32(block.ID) + ": the core puts this plugin first in its table");
    }
    if (block.ID == NEVER_UNMAPPED_ID) {
      report.Warnings.push_back("reserved ID " + Hex32(block.ID) + ": the core never unmaps this library");
    }
    // Any bit outside 16-27 warns: 0x00300000 passes, 0x00300001 and 0x10300000 don't.
    if ((block.ID & ~0x0FFF0000u) != 0) {
      report.Warnings.push_back("ID " + Hex32(block.ID) +
                                " is not of the form 0x0NNN0000: only bits 16-27 route packets");
    }
  }
}

// Runs the stages in order and stops early: after an unreadable file, after a missing Load, or for
// another machine or a file that isn't a shared object, so Load is only ever called for a shared
// object of this build's class, machine and byte order.
Report Inspect(const std::string& path) {
  Report report;
  report.Path = path;
  std::size_t slash = path.rfind('/');
  report.Name = slash == std::string::npos ? path : path.substr(slash + 1);

  ElfFile elf;
  std::string error;
  if (!elf.Read(path, error)) {
    report.Errors.push_back(error);
    report.Unreadable = true;
    return report;
  }
  ElfFile native = NativeElf();
  report.Lines.push_back("  file        " + elf.Describe());
  bool sameMachine =
      elf.Class == native.Class && elf.Machine == native.Machine && elf.LittleEndian == native.LittleEndian;
  report.Lines.push_back(std::string("  core        ELF ") + std::to_string(native.Class) + "-bit " +
                         (native.LittleEndian ? "LSB, " : "MSB, ") + MachineName(native.Machine) +
                         (sameMachine ? ": matches" : ": does not match"));
  if (!sameMachine) {
    std::string hint;
    // The hint is given only for 32-bit ARM files.
    if (elf.Class == 32 && elf.Machine == EM_ARM) {
      hint = "; inspect it with the armhf build under qemu-arm: qemu-arm build-armhf/bin/dvrinspect FILE";
    }
    report.Errors.push_back("built for " + std::to_string(elf.Class) + "-bit " + MachineName(elf.Machine) +
                            ", this core is " + std::to_string(native.Class) + "-bit " + MachineName(native.Machine) +
                            ": it can't load the file" + hint);
  }
  if (elf.Type != ET_DYN) report.Errors.push_back("not a shared object: the core can't load it");

  std::set<std::string> exported(elf.Exported.begin(), elf.Exported.end());
  report.Lines.push_back("  entry points");
  for (const char* entry : ENTRY_POINTS) {
    std::string state = exported.count(entry) ? "exported" : "not exported";
    if (!exported.count(entry)) {
      // A missing Load means rejection; any other missing entry point only makes the core skip
      // that call.
      state += std::string(entry) == "Load" ? ": the core rejects the file" : ": the core skips the call";
    }
    char line[64];
    // Padded to nine columns so the states line up, as in "    Load      exported".
    snprintf(line, sizeof line, "    %-9s ", entry);
    report.Lines.push_back(line + state);
    // Look-alikes are searched only for names not exported exactly.
    if (exported.count(entry)) continue;
    for (const std::string& alike : LookAlikes(elf, entry)) {
      report.Lines.push_back("              but found " + alike);
      report.Warnings.push_back(std::string(entry) + " not exported with C linkage; found " + alike);
    }
  }
  if (!exported.count("Load")) {
    report.Errors.push_back("no Load exported: the core rejects the file");
    return report;
  }
  if (!sameMachine || elf.Type != ET_DYN) return report;

  // An absolute path for dlopen, since a name without a slash would be searched in the library
  // paths rather than the current folder; when realpath fails the path is used as given.
  char* full = realpath(path.c_str(), nullptr);
  std::string absolute = full ? full : path;
  free(full);
  report.Lines.push_back("  descriptor, from Load in a child process");
  report.Desc = CallLoad(absolute, report);
  if (report.Desc) DescribeDescriptor(*report.Desc, exported, report);
  return report;
}

// Files that report the same ID, or share a target range.
void CrossCheck(std::vector<Report>& reports) {
  // Each ordered pair is compared, so both files of a clash get their own message; files whose
  // Load failed or wasn't run take no part. The same ID is an error; different IDs with the same
  // first target give a warning.
  for (std::size_t i = 0; i < reports.size(); ++i) {
    const std::optional<Descriptor>& mine = reports[i].Desc;
    if (!mine || mine->Returned != 0 || mine->Block.Error != 0) continue;
    for (std::size_t j = 0; j < reports.size(); ++j) {
      const std::optional<Descriptor>& other = reports[j].Desc;
      if (i == j || !other || other->Returned != 0 || other->Block.Error != 0) continue;
      if (mine->Block.ID == other->Block.ID) {
        reports[i].Errors.push_back("ID " + Hex32(mine->Block.ID) + " is also reported by " + reports[j].Name +
                                    ": the core loads only the first of them");
      } else if (FirstTarget(mine->Block.ID) == FirstTarget(other->Block.ID)) {
        reports[i].Warnings.push_back("targets " + Hex32(FirstTarget(mine->Block.ID)) + "-" +
                                      Hex32(LastTarget(mine->Block.ID)) + " shared with " + reports[j].Name +
                                      ": packets go to the first in table order");
      }
    }
  }
}

}  // namespace

// Only long options are known, hence the empty short-option string.
int main(int argc, char** argv) {
  enum { CHECK = 1, HELP };
  static const option options[] = {
      {"check", no_argument, nullptr, CHECK}, {"help", no_argument, nullptr, HELP}, {nullptr, 0, nullptr, 0}};
  bool check = false;
  int choice;
  while ((choice = getopt_long(argc, argv, "", options, nullptr)) != -1) {
    switch (choice) {
      case CHECK:
        check = true;
        break;
      case HELP:
        fputs(USAGE, stdout);
        return 0;
      default:
        fprintf(stderr, "Try 'dvrinspect --help'.\n");
        // getopt_long has already printed what was wrong; only the hint follows.
        return STATUS_ERRORS;
    }
  }
  if (optind == argc) {
    fprintf(stderr, "dvrinspect: no file given\nTry 'dvrinspect --help'.\n");
    return STATUS_ERRORS;
  }

  std::vector<Report> reports;
  // All files are inspected before the cross-check so that its messages can name the other file.
  for (int i = optind; i < argc; ++i) reports.push_back(Inspect(argv[i]));
  CrossCheck(reports);

  bool errors = false;
  bool warnings = false;
  bool unreadable = false;
  for (const Report& report : reports) {
    printf("%s\n", report.Path.c_str());
    for (const std::string& line : report.Lines) printf("%s\n", line.c_str());
    for (const std::string& error : report.Errors) printf("  error: %s\n", error.c_str());
    for (const std::string& warning : report.Warnings) printf("  warning: %s\n", warning.c_str());
    printf("  result: %zu error%s, %zu warning%s\n\n", report.Errors.size(), report.Errors.size() == 1 ? "" : "s",
           report.Warnings.size(), report.Warnings.size() == 1 ? "" : "s");
    errors = errors || !report.Errors.empty();
    warnings = warnings || !report.Warnings.empty();
    unreadable = unreadable || report.Unreadable;
  }
  // With --check: 2 for any error, else 1 for any warning, else 0; without it only an unreadable
  // file gives 2, and other errors still give 0.
  if (check) return errors ? STATUS_ERRORS : warnings ? STATUS_WARNINGS : 0;
  return unreadable ? STATUS_ERRORS : 0;
}
