/*
 * Starts the threads that each make one call into a plugin entry point and end when it returns.
 * Worker and standing reader threads are stored in the plugin record, while request readers are
 * detached and tracked by a RequestReaderGate instead. Each thread body runs the same steps in
 * order: it names the thread, sets up a CrashStack, binds its own ThreadSlot, then makes the call
 * under a PluginCall. A request reader also brackets its Read with the core's
 * Begin/EndRequestThread, frees its copy, and only then leaves the gate.
 */
#include "eventbus/PluginThreads.h"

#include <cstdlib>
#include <system_error>

#include "core/Core.h"
#include "core/CrashReport.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "pluginhost/PluginInfo.h"

namespace {

// "<display name>:<kind>"; a record made without the loader has no label.
void NamePluginThread(const PluginLabel* label, const char* suffix) {
  // A null label leaves the thread with its default name.
  if (label) NameThread(label->DisplayName, suffix);
}

void RunWorker(PLUGINENTRY ioctl, const PluginLabel* label) {
  NamePluginThread(label, ":work");
  CrashStack stack;
  ThreadSlot slot("worker");
  BoundThreadSlot bound(&slot);
  PluginCall call(label, ENTRY_IOCTL);
  // InnerSize 8 is the no-data form of the inner block, matching IOCTL_WORKER_THREAD.
  _IoctlParmsIn in = {sizeof in, PARMS_VERSION, IOCTL_WORKER_THREAD, 8, PARMS_VERSION, 0, nullptr};
  _IoctlParmsOut out = {sizeof out, PARMS_VERSION, IOCTL_WORKER_THREAD, 0, 0, 8, PARMS_VERSION};
  ioctl(&in, &out);
}

void CallRead(PLUGINENTRY read, uint32_t length, void* data, uint32_t requestId, const PluginLabel* label) {
  PluginCall call(label, ENTRY_READ);
  // Async is 1 on both reader paths; the standing reader passes 0, null and 0, which makes the
  // request empty.
  _ReadParmsIn in = {sizeof in, PARMS_VERSION, {}, 1, {}, length, data, requestId};
  _ReadParmsOut out = {sizeof out, PARMS_VERSION, {}};
  read(&in, &out);
}

void RunReader(PLUGINENTRY read, const PluginLabel* label) {
  NamePluginThread(label, ":read");
  CrashStack stack;
  ThreadSlot slot("reader");
  BoundThreadSlot bound(&slot);
  CallRead(read, 0, nullptr, 0, label);
}

void RunRequestReader(dvrcore* core, PLUGINENTRY read, uint32_t length, void* copy, uint32_t requestId,
                      RequestReaderGate* gate, const PluginLabel* label) {
  NamePluginThread(label, ":req");
  CrashStack stack;
  ThreadSlot slot("request reader");
  BoundThreadSlot bound(&slot);
  core->BeginRequestThread();
  CallRead(read, length, copy, requestId, label);
  core->EndRequestThread();
  // The thread owns `copy` from the moment it starts, so it frees it after Read has returned.
  std::free(copy);
  // This must stay last: once the count reaches 0, the unloading thread may unmap the library and
  // destroy the gate.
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
    // std::thread throws std::system_error when the platform refuses a thread; the plugin then
    // goes on without a worker.
    plugin.WorkerThread = std::thread(RunWorker, plugin.IOCTL, plugin.Label);
  } catch (const std::system_error& error) {
    LogRefusedThread("worker", plugin.Filename, error);
  }
}

void StartAsyncReader(PLUGININFO& plugin) {
  if (!plugin.Read) return;
  try {
    plugin.ReaderThread = std::thread(RunReader, plugin.Read, plugin.Label);
  } catch (const std::system_error& error) {
    LogRefusedThread("reader", plugin.Filename, error);
  }
}

bool StartRequestReader(dvrcore* core, PLUGINENTRY read, uint32_t length, void* copy, uint32_t requestId,
                        RequestReaderGate* gate, const PluginLabel* label) {
  try {
    // The thread is never joined, so the gate's count is the only record that it is still inside
    // the plugin.
    std::thread(RunRequestReader, core, read, length, copy, requestId, gate, label).detach();
    return true;
  } catch (const std::system_error&) {
    // `copy` has not been touched, and this function does not undo the gate's admission.
    return false;
  }
}
