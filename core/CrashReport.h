// The crash report: on a fatal signal, one level-100 line naming the signal,
// the plugin and entry point the thread was in (or the core itself), the
// thread's role and the fault address, then the stack as module+offset
// lines; then the process dies by the same signal, as it would have.
#ifndef DVRCORE_CORE_CRASHREPORT_H
#define DVRCORE_CORE_CRASHREPORT_H

#include <cstddef>

// The sanitizer runtimes report faults themselves, better than we could;
// in such a build the core leaves the fault signals to them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVRCORE_SANITIZER_OWNS_FAULTS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVRCORE_SANITIZER_OWNS_FAULTS 1
#endif
#endif

// Room for the report's own frames and the kernel's signal frame.
constexpr std::size_t CRASH_STACK_BYTES = 32 * 1024;

// Takes over SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT for the process.
// Main thread, before any other thread starts; gives the main thread its
// alternate stack. `terminal`: standard output is a terminal (the console
// gets the report then, as it gets log lines).
void InstallCrashReport(bool terminal);

// An alternate signal stack for the calling thread while this object lives,
// so that a stack overflow is reported too. A local of a thread's start
// routine: it sits at the far end of the stack from where an overflow runs
// out, and costs no allocation.
class CrashStack {
 public:
  CrashStack();
  ~CrashStack();
  CrashStack(const CrashStack&) = delete;
  CrashStack& operator=(const CrashStack&) = delete;

 private:
  alignas(16) char Memory[CRASH_STACK_BYTES];
  bool Installed = false;
};

#endif  // DVRCORE_CORE_CRASHREPORT_H
