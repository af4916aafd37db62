// The ipc pipe to the parent: packets in on the event-loop thread; blocks
// out from the thread that raised them or, when the socket is busy, from
// the event-loop thread.
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Core.h"
#include "core/Logging.h"
#include "core/PluginCalls.h"
#include "parentlink/IpcFraming.h"

namespace {

// Bytes accepted for the parent and not yet written, at most. The unit has
// about 190 MiB to spare; a parent that stops reading must not take more
// than a small part of it, while a few seconds of normal traffic (status
// documents, plugin blocks of some KiB each) and one large block fit well.
constexpr uint64_t PARENT_QUEUE_LIMIT = 16u << 20;

// Receives handled in one turn of the event loop at most: 64 KiB each, so a
// turn handles up to 4 MiB of packets before other work is served.
constexpr int IPC_READS_PER_TURN = 64;

// A write error after which nothing more can reach the parent.
bool MeansLinkGone(const boost::system::error_code& error) {
  namespace asio_error = boost::asio::error;
  return error == asio_error::broken_pipe || error == asio_error::connection_reset ||
         error == asio_error::not_connected || error == asio_error::shut_down || error == asio_error::bad_descriptor ||
         error == asio_error::eof;
}

// A full socket on a send, an empty one on a receive.
bool WouldBlock(const boost::system::error_code& error) {
  return error == boost::asio::error::would_block || error == boost::asio::error::try_again;
}

}  // namespace

void dvrcore::StartIpcReceive() {
  IpcSocket.async_receive(
      boost::asio::buffer(IpcBuffer + IpcBufferUsed, sizeof IpcBuffer - IpcBufferUsed), 0, IpcReceiveFlags,
      [this](const boost::system::error_code& error, std::size_t bytes) { ProcessIPC(error, bytes); });
}

void dvrcore::ProcessIPC(const boost::system::error_code& error, std::size_t bytes) {
  // Reads on while the socket has more before waiting again: a burst of
  // packets costs one turn of the event loop instead of one per receive.
  // The number of reads per turn is bounded so that the blocks waiting to
  // go to the parent and the timers still get their turn under a flood.
  boost::system::error_code status = error;
  for (int reads = 1;; ++reads) {
    if (status || bytes == 0) {
      LoseParentLink();
      return;
    }
    if (IpcReceiveFlags & MSG_TRUNC) {
      // The socket cut a message longer than the room left: its tail is lost
      // and the framing after it can't be trusted.
      LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "bad ipc packet length");
      IpcBufferUsed = 0;
    } else {
      IpcBufferUsed += static_cast<uint32_t>(bytes);
      bool framed = ScanIpcBuffer(IpcBuffer, IpcBufferUsed,
                                  [this](const uint8_t* packet, uint32_t length) { HandleIpcPacket(packet, length); });
      if (!framed) LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "bad ipc packet length");
    }
    if (reads == IPC_READS_PER_TURN || StopRequested || !IpcSocket.is_open()) break;
    IpcReceiveFlags = 0;
    do {
      bytes = IpcSocket.receive(boost::asio::buffer(IpcBuffer + IpcBufferUsed, sizeof IpcBuffer - IpcBufferUsed), 0,
                                IpcReceiveFlags, status);
    } while (status == boost::asio::error::interrupted);
    if (WouldBlock(status)) break;
  }
  StartIpcReceive();
}

void dvrcore::HandleIpcPacket(const uint8_t* packet, uint32_t length) {
  IpcHeader header;
  std::memcpy(&header, packet, sizeof header);
  if (header.Type == IPC_TYPE_STOP) {
    RequestStop();
  } else if (header.Type == IPC_TYPE_IDENTITY && length > IPC_HEADER_SIZE) {
    std::vector<std::string> fields = SplitFields(packet + IPC_HEADER_SIZE, length - IPC_HEADER_SIZE, 0);
    // Under the mutex, so that the start-up wait sees both texts or neither.
    locks::MutexLock lock(QueueMutex);
    ParentFilename = fields[0];
    if (fields.size() >= 2) ParentVersion = fields[1];
    IdentityReceived = true;
    QueueCondition.Signal();
  } else {
    RouteIpcPacket(packet, length, header.Target);
  }
}

void dvrcore::RouteIpcPacket(const uint8_t* packet, uint32_t length, uint32_t target) {
  PLUGINENTRY ioctl = nullptr;
  uint32_t id = 0;
  const PluginLabel* label = nullptr;
  {
    locks::ReaderLock lock(PluginsMutex);
    // Cost: a walk of the table per packet; a dozen plugins, each one compare.
    auto plugin = std::find_if(Plugins.begin(), Plugins.end(), [target](const PLUGININFO& p) {
      return (((p.Desc.ID << 4) ^ target) & 0xFFF00000u) == 0;
    });
    if (plugin == Plugins.end()) return;
    ioctl = plugin->IOCTL;
    id = plugin->Desc.ID;
    label = plugin->Label;
  }
  if (!ioctl) return;

  // The packet is handed over in place: valid only during the call.
  _IoctlParmsIn in = {
      sizeof in, PARMS_VERSION, IOCTL_IPC_PACKET, 16, PARMS_VERSION, length, const_cast<uint8_t*>(packet)};
  _IoctlParmsOut out = {sizeof out, PARMS_VERSION, IOCTL_IPC_PACKET, 0, 0, 8, PARMS_VERSION};
  int32_t result;
  {
    PluginCall call(label, ENTRY_IOCTL);
    result = ioctl(&in, &out);
  }
  if (result != 0 || out.Error != 0) {
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_DEBUG, "plugin %s ipc ioctl returned %d error %d",
              PluginFilename(id).c_str(), result, static_cast<int>(out.Error));
  }
}

std::string dvrcore::ModuleLabel(uint32_t id) const {
  if (id == CORE_MODULE_ID) return "core";
  std::string filename = PluginFilename(id);
  if (!filename.empty()) return filename;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", id);
  return hex;
}

std::string dvrcore::PluginFilename(uint32_t id) const {
  locks::ReaderLock lock(PluginsMutex);
  for (const PLUGININFO& plugin : Plugins) {
    if (plugin.Desc.ID == id) return plugin.Filename;
  }
  return std::string();
}

void dvrcore::LoseParentLink() {
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR, "zidave ipc pipe disconnected");
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR,
            "sleeping for one minute to allow active watchdogs to expire...");
  ParentLost = true;
  RequestStop();
  // Under the mutex: a raising thread may be writing on the descriptor.
  locks::MutexLock lock(SendMutex);
  ParentLinked = false;
  boost::system::error_code ignored;  // the link is gone either way
  IpcSocket.close(ignored);
}

int32_t dvrcore::SendToParent(void* data, uint32_t length, uint32_t source) {
  IpcSendBlock block{data, length, source};
  boost::system::error_code error;
  {
    locks::MutexLock lock(SendMutex);
    if (!ParentLinked) {
      lock.Unlock();
      std::free(data);
      return RESULT_REFUSED;
    }
    if (!SendQueue.empty()) {
      // Blocks wait or a write is in progress: this one goes behind them.
      if (ParentQueueBytes + length <= PARENT_QUEUE_LIMIT) {
        ParentQueueBytes += length;
        SendQueue.push_back(block);
        return RESULT_OK;
      }
      ++ParentRefusedBlocks;
      bool announce = !ParentRefusalAnnounced;
      ParentRefusalAnnounced = true;
      uint64_t queued = ParentQueueBytes;
      lock.Unlock();
      std::free(data);
      if (announce) {
        LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING,
                  "the parent is not reading: %llu bytes wait for it, refusing blocks from plugin %s",
                  static_cast<unsigned long long>(queued), ModuleLabel(source).c_str());
      }
      return RESULT_NO_MEMORY;
    }
    // Nothing waits and nothing is being written: the raising thread writes
    // its block itself, which spares a wake-up of the event-loop thread and
    // keeps order, since every writer holds this mutex.
    uint32_t offset = 0;
    error = WriteBlock(block, offset);
    if (WouldBlock(error)) {
      // The rest waits for room on the event-loop thread. A block larger
      // than the limit still goes, as nothing waits before it.
      ParentQueueBytes = length;
      SendQueue.push_back(block);
      IpcSendOffset = offset;
      boost::asio::post(IoService, [this] { StartIpcSend(); });
      return RESULT_OK;
    }
  }
  // Written, or dropped as the event-loop thread would drop it; either
  // way the block was taken, as one queued for that thread is.
  std::free(data);
  if (error && !MeansLinkGone(error)) LogWriteFailure(length, source, error);
  return RESULT_OK;
}

boost::system::error_code dvrcore::WriteBlock(const IpcSendBlock& block, uint32_t& offset) {
  // Messages of at most IPC_MAX_PACKET; an empty block is never written,
  // as an empty message reads as a closed pipe. The descriptor is used
  // directly, so that any thread holding SendMutex can write.
  const int socket = IpcSocket.native_handle();
  while (offset < block.Length) {
    std::size_t chunk = std::min<std::size_t>(block.Length - offset, IPC_MAX_PACKET);
    ssize_t sent = ::send(socket, static_cast<const uint8_t*>(block.Data) + offset, chunk, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return boost::system::error_code(errno, boost::system::system_category());
    }
    offset += static_cast<uint32_t>(sent);
  }
  return boost::system::error_code();
}

void dvrcore::LogWriteFailure(uint32_t length, uint32_t source, const boost::system::error_code& error) {
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_ERROR,
            "failed to write a block of %u bytes from plugin %s to the parent: %s", length, ModuleLabel(source).c_str(),
            error.message().c_str());
}

void dvrcore::StartIpcSend() {
  // Writes while the socket takes it and waits for room only when it is
  // full: a block costs one system call per message, not a round through
  // the event loop. Blocks go out whole and in order. Lines are logged
  // without the mutex, which raising threads wait on.
  locks::MutexLock lock(SendMutex);
  while (!SendQueue.empty() && ParentLinked) {
    IpcSendBlock block = SendQueue.front();
    boost::system::error_code error = WriteBlock(block, IpcSendOffset);
    if (WouldBlock(error)) {
      IpcSocket.async_wait(boost::asio::socket_base::wait_write, [this](const boost::system::error_code& waited) {
        if (!waited) {
          StartIpcSend();
          return;
        }
        locks::MutexLock dropLock(SendMutex);
        if (!SendQueue.empty()) DropIpcSendBlock();
      });
      break;
    }
    DropIpcSendBlock();
    // The link is being lost: the blocks behind wait to be freed.
    if (error && MeansLinkGone(error)) break;
    if (error) {
      // This block alone can't be written (a bad address, say): the ones
      // behind it still go.
      lock.Unlock();
      LogWriteFailure(block.Length, block.Source, error);
      lock.Lock();
    }
  }
  // The episode of refusals ends once half the room is free again, so that
  // a parent reading at the edge of the limit doesn't flood the log.
  if (!ParentRefusalAnnounced || ParentQueueBytes > PARENT_QUEUE_LIMIT / 2) return;
  uint32_t refused = ParentRefusedBlocks;
  ParentRefusedBlocks = 0;
  ParentRefusalAnnounced = false;
  lock.Unlock();
  LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING,
            "the parent is reading again: %u blocks for it were refused", refused);
}

void dvrcore::DropIpcSendBlock() {
  const IpcSendBlock& block = SendQueue.front();
  ParentQueueBytes -= block.Length;
  std::free(block.Data);
  SendQueue.pop_front();
  IpcSendOffset = 0;
}
