// The threads the core runs for plugins. Each makes one call into its
// plugin and ends when that call returns.
#ifndef DVRCORE_EVENTBUS_PLUGINTHREADS_H
#define DVRCORE_EVENTBUS_PLUGINTHREADS_H

#include <cstdint>

#include "dvrcore/plugin.h"

class dvrcore;
class RequestReaderGate;
struct PLUGININFO;
struct PluginLabel;

// Each thread is named after its plugin, records its call in a slot of its
// own and has an alternate signal stack for the crash report.

// Starts the plugin's worker thread, one IOCTL_WORKER_THREAD call, into
// `plugin.WorkerThread`. A plugin without "IOCTL" gets none.
void ProvideWorkerThread(PLUGININFO& plugin);

// Starts the plugin's standing reader thread, one Read with an empty
// request, into `plugin.ReaderThread`. A plugin without "Read" gets none.
void StartAsyncReader(PLUGININFO& plugin);

// Starts a detached request reader that calls `read` with `copy`, which it
// owns and frees afterwards, registered in the core's WaitTable for the
// duration of the call. `gate` has already admitted it. False when the
// platform refuses the thread; the caller still owns `copy` then.
bool StartRequestReader(dvrcore* core, PLUGINENTRY read, uint32_t length, void* copy, uint32_t requestId,
                        RequestReaderGate* gate, const PluginLabel* label);

#endif  // DVRCORE_EVENTBUS_PLUGINTHREADS_H
