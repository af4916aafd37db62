// Process entry of the core: dvrcore [-h] [pipe descriptor]
#include <wx/init.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Core.h"
#include "core/CrashReport.h"
#include "core/Logging.h"

namespace {

// -1 when no argument names the pipe; help requested is reported apart.
struct CommandLine {
  int Pipe = -1;
  bool Help = false;
};

CommandLine ScanArguments(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (argument[0] != '-') {
      line.Pipe = atoi(argument);
      break;
    }
    if (argument[1] == 'h') {
      line.Help = true;
      break;
    }
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  ReserveHeapSlack();
  CommandLine line = ScanArguments(argc, argv);
  if (line.Help) {
    fprintf(stderr, "core version %s\n", GetVersion());
    fprintf(stderr, "Usage: %s <pipe>\n", argv[0]);
    return 0;
  }

  // Before any thread exists, so that every thread inherits the handlers.
  InstallCrashReport(ConsoleIsTerminal());

  int count = 0;
  wxInitialize(count, static_cast<wxChar**>(nullptr));

  std::string path;
  try {
    path = boost::filesystem::canonical("/proc/self/exe", boost::filesystem::current_path()).string();
  } catch (const std::exception&) {
    fwrite("failed to find canonical path\n", 1, 30, stderr);
    return 1;
  }

  dvrcore core(path);
  if (!core.Initialize(line.Pipe)) {
    fwrite("failed to initialize core\n", 1, 26, stderr);
    return 2;
  }
  core.Start();
  wxUninitialize();
  return 0;
}
