// What the benchmarks share beyond the test support: installing bench
// plugins beside a core,
// pinning threads, and the table of core figures against baselines.
#ifndef DVRCORE_BENCH_BENCHSUPPORT_H
#define DVRCORE_BENCH_BENCHSUPPORT_H

#include <map>
#include <string>
#include <vector>

#include "CoreInstall.h"

namespace bench {

// The build's own artefacts.
std::string BuildDir();

// Installs the bench plugin as <name>.so with its configuration.
void AddBenchPlugin(testing_support::CoreInstall& install, const std::string& name,
                    const std::map<std::string, std::string>& config);
// Installs `count` copies of the tiny plugin, tiny000.so onwards.
void AddTinyPlugins(testing_support::CoreInstall& install, int count);

// Pins the calling thread to one CPU; -1 leaves it alone.
void PinThread(int cpu);

// CPUs the benchmarks run on: same-CPU runs put every thread on the first,
// cross-CPU runs put the consumer on the second.
struct Placement {
  bool Cross = false;
  int ProducerCpu() const { return 0; }
  int ConsumerCpu() const { return Cross ? 1 : 0; }
  const char* Name() const { return Cross ? "cross-CPU" : "same-CPU"; }
};

// One row of the printed table.
struct Row {
  std::string Path;
  std::string Unit;  // of the two figures
  double Core = 0;
  double Baseline = 0;
  bool HigherIsBetter = true;
  double Target = 0;  // the ratio core/baseline must reach (or stay under)
};

void PrintTable(const std::string& title, const std::vector<Row>& rows);

double Median(std::vector<double> values);

}  // namespace bench

#endif  // DVRCORE_BENCH_BENCHSUPPORT_H
