#include <time.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "core/Core.h"
#include "core/CrashReport.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "core/StallWatchdog.h"
#include "eventbus/PluginThreads.h"

namespace {

constexpr auto IDENTITY_WAIT = std::chrono::seconds(10);

// Sleeps a whole minute, resuming after every signal.
void SleepOneMinute() {
  timespec remaining = {60, 0};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

void dvrcore::Start() {
  BoundThreadSlot mainSlot(&MainThreadSlot);
  StallWatchdog watchdog;
  ProductVersion = GetVersion();
  {
    locks::WriterLock lock(PluginsMutex);
    Plugins.clear();
  }
  ReadConfiguration();

  // The three signals become one stop request; the wait is not renewed, so
  // later signals are swallowed until the set is destroyed on return.
  boost::asio::signal_set signals(IoService, SIGINT, SIGTERM, SIGQUIT);
  signals.async_wait([this](const boost::system::error_code&, int) { RequestStop(); });

  LoadPlugins();

  if (IpcSocket.is_open()) StartIpcReceive();
  std::thread eventLoopThread([this] {
    NameThread("event loop");
    CrashStack stack;
    BoundThreadSlot slot(&EventLoopThreadSlot);
    IoService.run();
  });

  if (ParentLinked) {
    // One wait: the identity packet, a stop request or any queued event
    // ends it early. An identity or a stop that came first has already
    // given its wake-up to no one, so there is nothing to wait for.
    locks::MutexLock lock(QueueMutex);
    if (!StopRequested && !IdentityReceived) {
      QueueCondition.WaitUntil(QueueMutex, std::chrono::system_clock::now() + IDENTITY_WAIT);
    }
  }

  PublishPluginsDocument();
  if (getuid() != 0) {
    SetCapabilities(RUNNING_CAPABILITIES);
    CapabilitiesNarrowed = true;
  }
  for (PLUGININFO& plugin : MainThreadPlugins()) {
    if (plugin.Desc.WantAsyncReader) StartAsyncReader(plugin);
  }
  SchedulerTimer.async_wait([this](const boost::system::error_code& error) { Scheduler(error); });
  PublishCoreDocument();
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_INFO, "successfully started core version %s",
            ProductVersion.c_str());

  MainThreadSlot.Role.store("dispatch");
  DispatchLoop();
  MainThreadSlot.Role.store("main");

  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_INFO, "stopping core version %s...", ProductVersion.c_str());
  // The timer belongs to the event-loop thread; end its chain there.
  boost::asio::post(IoService, [this] {
    SchedulerStopped = true;
    SchedulerTimer.cancel();
  });
  if (ParentLost) SleepOneMinute();
  ClosePlugins();
  {
    // Nothing reaches the parent once the event loop stops, from a
    // raising thread either.
    locks::MutexLock lock(SendMutex);
    ParentLinked = false;
  }
  IoService.stop();
  eventLoopThread.join();
  {
    locks::MutexLock lock(SendMutex);
    for (const IpcSendBlock& block : SendQueue) std::free(block.Data);
    SendQueue.clear();
    ParentQueueBytes = 0;
  }
  UnloadPlugins();
}
