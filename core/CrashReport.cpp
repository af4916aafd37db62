// Everything the handler runs is async-signal-safe: it allocates nothing,
// takes no lock of ours and writes with write(2) and send(2). Module and
// symbol names come from /proc/self/maps and the ELF files themselves, read
// with open and pread, not from dladdr, which takes the loader's lock: a
// crash while another thread loads a library would hang the report there.
// The one exception is the unwinder behind backtrace(3), which the report
// uses for the frames beyond the faulting one: it is loaded before any
// crash, and may consult the loader's list of objects on some targets; the
// report is therefore bounded by an alarm that applies the signal's default
// action should it ever hang.
#include "core/CrashReport.h"

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/Core.h"
#include "core/PluginCalls.h"

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int MAX_FRAMES = 32;
// The report gives up after this long and the signal's own action follows.
constexpr unsigned REPORT_TIME_LIMIT_SECONDS = 10;
// What syslog(LOG_CRIT, ...) sends without openlog: the user facility.
constexpr int SYSTEM_LOG_PRIORITY = (1 << 3) | 2;

bool Terminal = false;
bool HandlerInstalled = false;
volatile sig_atomic_t FatalSignal = 0;
std::atomic<bool> Reporting{false};
// Unused in the sanitizer builds, which leave the fault signals alone.
[[maybe_unused]] alignas(16) char MainThreadStack[CRASH_STACK_BYTES];

// A line built in place; text beyond its room is cut.
class Line {
 public:
  Line& Text(const char* text) {
    while (*text) Put(*text++);
    return *this;
  }
  Line& Hex(uintptr_t value) {
    char digits[2 * sizeof value];
    int count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value);
    Text("0x");
    while (count) Put(digits[--count]);
    return *this;
  }
  Line& Decimal(unsigned long value, int width = 1) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value || count < width);
    while (count) Put(digits[--count]);
    return *this;
  }
  Line& Append(const Line& other) {
    for (std::size_t i = 0; i < other.Used; ++i) Put(other.Buffer[i]);
    return *this;
  }
  void Clear() { Used = 0; }
  const char* Data() const { return Buffer; }
  std::size_t Size() const { return Used; }

 private:
  void Put(char c) {
    if (Used < sizeof Buffer) Buffer[Used++] = c;
  }
  char Buffer[768];
  std::size_t Used = 0;
};

void WriteAll(int fd, const char* data, std::size_t size) {
  while (size) {
    ssize_t written = write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// Where report lines go: the console (a terminal only) and the system log,
// as level-100 log lines do.
class ReportOutput {
 public:
  ReportOutput() {
    SystemLog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (SystemLog < 0) return;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
    if (connect(SystemLog, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(SystemLog);
      SystemLog = -1;
    }
  }
  ~ReportOutput() {
    if (SystemLog >= 0) close(SystemLog);
  }

  void Emit(const Line& text) {
    if (SystemLog >= 0) {
      Line message;
      message.Text("<").Decimal(SYSTEM_LOG_PRIORITY).Text(">").Text(program_invocation_short_name).Text(": ");
      message.Append(text);
      send(SystemLog, message.Data(), message.Size(), MSG_NOSIGNAL);
    }
    if (!Terminal) return;
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long day = static_cast<unsigned long>(now.tv_sec) % 86400;
    Line console;
    bool colour = !TheCore || TheCore->ConsoleColoured();
    if (colour) console.Text("\033[31m");
    console.Decimal(day / 3600, 2).Text(":").Decimal(day / 60 % 60, 2).Text(":").Decimal(day % 60, 2);
    console.Text(colour ? "\033[36m core  \033[0m " : " core   ");
    console.Append(text);
    console.Text("\n");
    WriteAll(STDOUT_FILENO, console.Data(), console.Size());
  }

 private:
  int SystemLog = -1;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// The program counter and, where the call convention keeps it in a
// register, the return address of the interrupted code.
void InterruptedAt(const void* context, uintptr_t* pc, uintptr_t* lr) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  *pc = 0;
  *lr = 0;
#if defined(__x86_64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
  *lr = static_cast<uintptr_t>(uc->uc_mcontext.arm_lr);
#elif defined(__aarch64__)
  *pc = static_cast<uintptr_t>(uc->uc_mcontext.pc);
  *lr = static_cast<uintptr_t>(uc->uc_mcontext.regs[30]);
#else
  (void)uc;
#endif
}

uintptr_t ParseHex(const char*& text) {
  uintptr_t value = 0;
  for (;; ++text) {
    char c = *text;
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<uintptr_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    } else {
      return value;
    }
  }
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
bool MappingHolds(const char* line, uintptr_t address, char* path, std::size_t pathSize, uintptr_t* offset) {
  const char* p = line;
  uintptr_t start = ParseHex(p);
  if (*p++ != '-') return false;
  uintptr_t end = ParseHex(p);
  if (address < start || address >= end) return false;
  while (*p && *p != ' ') ++p;  // to the permissions
  while (*p == ' ') ++p;
  while (*p && *p != ' ') ++p;  // past them
  while (*p == ' ') ++p;
  uintptr_t fileOffset = ParseHex(p);
  for (int field = 0; field < 2; ++field) {  // device and inode
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;
  }
  while (*p == ' ') ++p;
  std::size_t length = std::strlen(p);
  if (length >= pathSize) length = pathSize - 1;
  std::memcpy(path, p, length);
  path[length] = '\0';
  *offset = address - start + fileOffset;
  return true;
}

// The file mapped at `address` and the offset of `address` in it.
bool FindMapping(uintptr_t address, char* path, std::size_t pathSize, uintptr_t* offset) {
  int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return false;
  char buffer[4096];
  std::size_t used = 0;
  bool found = false;
  for (;;) {
    ssize_t got = read(maps, buffer + used, sizeof buffer - 1 - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    buffer[used] = '\0';
    char* line = buffer;
    char* newline;
    while ((newline = std::strchr(line, '\n')) != nullptr) {
      *newline = '\0';
      if (MappingHolds(line, address, path, pathSize, offset)) {
        found = true;
        break;
      }
      line = newline + 1;
    }
    if (found) break;
    used = std::strlen(line);
    std::memmove(buffer, line, used);
    if (used == sizeof buffer - 1) used = 0;  // a line longer than the buffer: skipped
  }
  close(maps);
  return found;
}

bool ReadAt(int fd, void* out, std::size_t size, off_t offset) {
  return pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

// The address that `offset` of the ELF file `fd` is loaded as, and the
// function symbol holding it (from the full symbol table when the file has
// one, else from the dynamic one). False when the file can't tell.
bool FindSymbol(int fd, uintptr_t offset, uintptr_t* address, char* name, std::size_t nameSize, uintptr_t* into) {
  ElfW(Ehdr) header;
  if (!ReadAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return false;
  bool placed = false;
  for (unsigned i = 0; i < header.e_phnum && !placed; ++i) {
    ElfW(Phdr) segment;
    if (!ReadAt(fd, &segment, sizeof segment, static_cast<off_t>(header.e_phoff + i * header.e_phentsize))) break;
    if (segment.p_type == PT_LOAD && offset >= segment.p_offset && offset < segment.p_offset + segment.p_filesz) {
      *address = offset - segment.p_offset + segment.p_vaddr;
      placed = true;
    }
  }
  if (!placed) return false;
  name[0] = '\0';
  for (unsigned type : {static_cast<unsigned>(SHT_SYMTAB), static_cast<unsigned>(SHT_DYNSYM)}) {
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      ElfW(Shdr) table, strings;
      if (!ReadAt(fd, &table, sizeof table, static_cast<off_t>(header.e_shoff + i * header.e_shentsize))) break;
      if (table.sh_type != type || table.sh_entsize != sizeof(ElfW(Sym))) continue;
      if (!ReadAt(fd, &strings, sizeof strings,
                  static_cast<off_t>(header.e_shoff + table.sh_link * header.e_shentsize))) {
        break;
      }
      std::size_t count = table.sh_size / sizeof(ElfW(Sym));
      ElfW(Sym) symbols[64];
      for (std::size_t first = 0; first < count; first += 64) {
        std::size_t chunk = count - first < 64 ? count - first : 64;
        if (!ReadAt(fd, symbols, chunk * sizeof(ElfW(Sym)),
                    static_cast<off_t>(table.sh_offset + first * sizeof(ElfW(Sym))))) {
          break;
        }
        for (std::size_t s = 0; s < chunk; ++s) {
          const ElfW(Sym)& symbol = symbols[s];
          if ((symbol.st_info & 0xf) != STT_FUNC || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0) continue;
          uintptr_t start = symbol.st_value;
#if defined(__arm__)
          start &= ~static_cast<uintptr_t>(1);  // the Thumb bit
#endif
          if (*address < start || *address >= start + symbol.st_size) continue;
          ssize_t got = pread(fd, name, nameSize - 1, static_cast<off_t>(strings.sh_offset + symbol.st_name));
          name[got > 0 ? got : 0] = '\0';
          *into = *address - start;
          return true;
        }
      }
      if (name[0]) return true;
    }
  }
  return true;
}

// "  #N module+0xADDRESS symbol+0xOFFSET" for one frame. `returnAddress`:
// the frame is a return address, looked up one byte back, in the call.
void DescribeFrame(Line& line, int index, uintptr_t frame, bool returnAddress) {
  line.Clear();
  line.Text("  #").Decimal(static_cast<unsigned long>(index)).Text(" ");
  uintptr_t lookup = returnAddress ? frame - 1 : frame;
  char path[512];
  uintptr_t offset = 0;
  if (!FindMapping(lookup, path, sizeof path, &offset) || path[0] != '/') {
    line.Hex(frame);
    return;
  }
  const char* module = std::strrchr(path, '/') + 1;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  uintptr_t address = offset;
  char symbol[256];
  uintptr_t into = 0;
  bool known = fd >= 0 && FindSymbol(fd, offset, &address, symbol, sizeof symbol, &into);
  if (fd >= 0) close(fd);
  if (!known) symbol[0] = '\0';
  if (returnAddress) {
    ++address;
    ++into;
  }
  line.Text(module).Text("+").Hex(address);
  if (symbol[0]) line.Text(" ").Text(symbol).Text("+").Hex(into);
}

// Frames from the program counter outwards: the interrupted instruction
// itself, then what the unwinder finds beyond the kernel's signal frame.
int CollectFrames(uintptr_t pc, uintptr_t lr, uintptr_t* frames) {
  int count = 0;
  frames[count++] = pc;
  void* raw[MAX_FRAMES + 16];
  int depth = backtrace(raw, MAX_FRAMES + 16);
  int from = -1;
  for (int i = 0; i < depth; ++i) {
    uintptr_t address = reinterpret_cast<uintptr_t>(raw[i]) & ~static_cast<uintptr_t>(1);
    if (address + 4 >= (pc & ~static_cast<uintptr_t>(1)) && address <= (pc | 1) + 4) {
      from = i + 1;
      break;
    }
  }
  if (from < 0) {
    // The unwinder did not get past the signal frame: the return address
    // register is the best there is.
    if (lr) frames[count++] = lr;
    return count;
  }
  for (int i = from; i < depth && count < MAX_FRAMES; ++i) frames[count++] = reinterpret_cast<uintptr_t>(raw[i]);
  return count;
}

void Report(int signal, const siginfo_t* info, const void* context) {
  ReportOutput output;
  Line line;
  ThreadSlot* slot = CurrentThreadSlot;
  const PluginCallSite* call = slot ? slot->Call.load(std::memory_order_acquire) : nullptr;
  const char* role = slot ? slot->Role.load(std::memory_order_relaxed) : nullptr;
  line.Text("fatal signal ").Text(SignalName(signal)).Text(" in ");
  if (call) {
    line.Text("plugin ").Text(call->Plugin->Filename).Text(" entry point ").Text(call->Entry);
  } else {
    line.Text("the core itself");
  }
  line.Text(" (").Text(role ? role : "unnamed").Text(" thread), ");
  bool faultAddress = signal != SIGABRT && info->si_code > 0;
  if (faultAddress) {
    line.Text("fault address ").Hex(reinterpret_cast<uintptr_t>(info->si_addr));
  } else {
    line.Text("raised, no fault address");
  }
  output.Emit(line);

  uintptr_t pc, lr;
  InterruptedAt(context, &pc, &lr);
  uintptr_t frames[MAX_FRAMES];
  int count = CollectFrames(pc, lr, frames);
  for (int i = 0; i < count; ++i) {
    DescribeFrame(line, i, frames[i], i > 0);
    output.Emit(line);
    // A recursion, as a stack overflow leaves: its repeats in one line.
    int same = i;
    while (same + 1 < count && frames[same + 1] == frames[i]) ++same;
    if (same > i) {
      line.Clear();
      line.Text("  #").Decimal(static_cast<unsigned long>(i + 1)).Text("-#");
      line.Decimal(static_cast<unsigned long>(same)).Text(" the same as #").Decimal(static_cast<unsigned long>(i));
      output.Emit(line);
      i = same;
    }
  }
}

void ApplyDefaultAction(int signal) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

void OnReportTimeLimit(int) { ApplyDefaultAction(FatalSignal); }

[[maybe_unused]] void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  // One report per process: another thread that faults meanwhile waits for
  // the end, which the first report brings.
  if (Reporting.exchange(true)) {
    for (;;) pause();
  }
  FatalSignal = signal;
  struct sigaction limit;
  std::memset(&limit, 0, sizeof limit);
  limit.sa_handler = OnReportTimeLimit;
  sigemptyset(&limit.sa_mask);
  sigaction(SIGALRM, &limit, nullptr);
  alarm(REPORT_TIME_LIMIT_SECONDS);

  Report(signal, info, context);

  if (signal != SIGABRT && info->si_code > 0) {
    // A fault of the hardware: with the default action back in place the
    // instruction faults again, and the core dump shows it as it was.
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    return;
  }
  ApplyDefaultAction(signal);
}

}  // namespace

void InstallCrashReport(bool terminal) {
#ifdef DVRCORE_SANITIZER_OWNS_FAULTS
  (void)terminal;
#else
  Terminal = terminal;
  // Loads the unwinder now: its first use would load a library.
  void* warm[2];
  backtrace(warm, 2);
  stack_t stack;
  stack.ss_sp = MainThreadStack;
  stack.ss_flags = 0;
  stack.ss_size = sizeof MainThreadStack;
  sigaltstack(&stack, nullptr);

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A fault inside the report ends the process with that fault's default.
  sigemptyset(&action.sa_mask);
  for (int signal : FATAL_SIGNALS) sigaddset(&action.sa_mask, signal);
  for (int signal : FATAL_SIGNALS) sigaction(signal, &action, nullptr);
  HandlerInstalled = true;
#endif
}

CrashStack::CrashStack() {
  if (!HandlerInstalled) return;
  stack_t stack;
  stack.ss_sp = Memory;
  stack.ss_flags = 0;
  stack.ss_size = sizeof Memory;
  Installed = sigaltstack(&stack, nullptr) == 0;
}

CrashStack::~CrashStack() {
  if (!Installed) return;
  stack_t off;
  std::memset(&off, 0, sizeof off);
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
}
