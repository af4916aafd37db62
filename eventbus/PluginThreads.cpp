#include "eventbus/PluginThreads.h"

#include <cstdlib>
#include <system_error>

#include "core/Core.h"
#include "core/Logging.h"
#include "pluginhost/PluginInfo.h"

namespace {

void RunWorker(PLUGINENTRY ioctl) {
  _IoctlParmsIn in = {sizeof in, PARMS_VERSION, IOCTL_WORKER_THREAD, 8, PARMS_VERSION, 0, nullptr};
  _IoctlParmsOut out = {sizeof out, PARMS_VERSION, IOCTL_WORKER_THREAD, 0, 0, 8, PARMS_VERSION};
  ioctl(&in, &out);
}

void RunReader(PLUGINENTRY read, uint32_t length, void* data, uint32_t requestId) {
  _ReadParmsIn in = {sizeof in, PARMS_VERSION, {}, 1, {}, length, data, requestId};
  _ReadParmsOut out = {sizeof out, PARMS_VERSION, {}};
  read(&in, &out);
}

void RunRequestReader(dvrcore* core, PLUGINENTRY read, uint32_t length, void* copy, uint32_t requestId,
                      RequestReaderGate* gate) {
  core->BeginRequestThread();
  RunReader(read, length, copy, requestId);
  core->EndRequestThread();
  std::free(copy);
  gate->Leave();
}

// Logs a thread the platform refused, naming the plugin.
void LogRefusedThread(const char* kind, const std::string& filename, const std::system_error& error) {
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "failed to start %s thread for plugin %s: %s", kind,
            filename.c_str(), error.what());
}

}  // namespace

void ProvideWorkerThread(PLUGININFO& plugin) {
  if (!plugin.IOCTL) return;
  try {
    plugin.WorkerThread = std::thread(RunWorker, plugin.IOCTL);
  } catch (const std::system_error& error) {
    LogRefusedThread("worker", plugin.Filename, error);
  }
}

void StartAsyncReader(PLUGININFO& plugin) {
  if (!plugin.Read) return;
  try {
    plugin.ReaderThread = std::thread(RunReader, plugin.Read, 0u, nullptr, 0u);
  } catch (const std::system_error& error) {
    LogRefusedThread("reader", plugin.Filename, error);
  }
}

bool StartRequestReader(dvrcore* core, PLUGINENTRY read, uint32_t length, void* copy, uint32_t requestId,
                        RequestReaderGate* gate) {
  try {
    std::thread(RunRequestReader, core, read, length, copy, requestId, gate).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}
