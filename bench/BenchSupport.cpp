/*
 * Helpers the benchmarks share: installing copies of the built bench and tiny plugins into a
 * CoreInstall, pinning the calling thread to one CPU, taking medians of samples, and printing rows
 * as a table whose core/baseline ratio is checked against each row's target.
 */
#include "BenchSupport.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>

namespace bench {

std::string BuildDir() { return DVRCORE_BUILD_DIR; }

void AddBenchPlugin(testing_support::CoreInstall& install, const std::string& name,
                    const std::map<std::string, std::string>& config) {
  install.AddPlugin(BuildDir() + "/bench/plugins/benchplugin.so", name + ".so", config);
}

void AddTinyPlugins(testing_support::CoreInstall& install, int count) {
  for (int i = 0; i < count; ++i) {
    char name[32];
    // Zero padding keeps names sorting in numeric order up to tiny999.so.
    snprintf(name, sizeof name, "tiny%03d.so", i);
    install.CopyPlugin(BuildDir() + "/bench/plugins/tiny.so", name);
  }
}

void PinThread(int cpu) {
  // Any negative cpu returns early; a failing affinity call is ignored.
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  // Even counts average the two middle values: {1,3,5,9} gives (3+5)/2 = 4.
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  printf("\n%s\n", title.c_str());
  printf("| %-44s | %14s | %14s | %-10s | %6s | %-9s |\n", "path", "core", "baseline", "unit", "ratio", "target");
  printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(16, '-').c_str(),
         std::string(16, '-').c_str(), std::string(12, '-').c_str(), std::string(8, '-').c_str(),
         std::string(11, '-').c_str());
  for (const Row& row : rows) {
    // A zero baseline gives ratio 0, which misses any positive higher-is-better target.
    double ratio = row.Baseline > 0 ? row.Core / row.Baseline : 0;
    bool met = row.HigherIsBetter ? ratio >= row.Target : ratio <= row.Target;
    char target[32];
    snprintf(target, sizeof target, "%s%.2f %s", row.HigherIsBetter ? ">=" : "<=", row.Target, met ? "ok" : "MISS");
    printf("| %-44s | %14.1f | %14.1f | %-10s | %6.2f | %-9s |\n", row.Path.c_str(), row.Core, row.Baseline,
           row.Unit.c_str(), ratio, target);
  }
  fflush(stdout);
}

}  // namespace bench
