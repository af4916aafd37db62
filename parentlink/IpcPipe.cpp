// The ipc pipe to the parent: packets in, blocks out. Event-loop thread only.
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/Core.h"
#include "core/Logging.h"
#include "parentlink/IpcFraming.h"

void dvrcore::StartIpcReceive() {
  IpcSocket.async_receive(boost::asio::buffer(IpcBuffer + IpcBufferUsed, sizeof IpcBuffer - IpcBufferUsed), 0,
                          IpcReceiveFlags,
                          [this](const boost::system::error_code& error, std::size_t bytes) { ProcessIPC(error, bytes); });
}

void dvrcore::ProcessIPC(const boost::system::error_code& error, std::size_t bytes) {
  if (error || bytes == 0) {
    LoseParentLink();
    return;
  }
  if (IpcReceiveFlags & MSG_TRUNC) {
    // The socket cut a message longer than the room left: its tail is lost
    // and the framing after it can't be trusted.
    LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "bad ipc packet length");
    IpcBufferUsed = 0;
    StartIpcReceive();
    return;
  }
  IpcBufferUsed += static_cast<uint32_t>(bytes);
  bool framed = ScanIpcBuffer(IpcBuffer, IpcBufferUsed,
                              [this](const uint8_t* packet, uint32_t length) { HandleIpcPacket(packet, length); });
  if (!framed) LogPrintf(CORE_MODULE_ID, FlatPluginEvent, LOG_LEVEL_WARNING, "bad ipc packet length");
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
    std::lock_guard<std::mutex> lock(QueueMutex);
    ParentFilename = fields[0];
    if (fields.size() >= 2) ParentVersion = fields[1];
    IdentityReceived = true;
    QueueCondition.notify_one();
  } else {
    RouteIpcPacket(packet, length, header.Target);
  }
}

void dvrcore::RouteIpcPacket(const uint8_t* packet, uint32_t length, uint32_t target) {
  PLUGINENTRY ioctl = nullptr;
  uint32_t id = 0;
  const PluginLabel* label = nullptr;
  {
    std::shared_lock<std::shared_mutex> lock(PluginsMutex);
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
  _IoctlParmsIn in = {sizeof in, PARMS_VERSION, IOCTL_IPC_PACKET, 16, PARMS_VERSION, length, const_cast<uint8_t*>(packet)};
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

std::string dvrcore::PluginFilename(uint32_t id) const {
  std::shared_lock<std::shared_mutex> lock(PluginsMutex);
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
  ParentLinked = false;
  boost::system::error_code ignored;  // the link is gone either way
  IpcSocket.close(ignored);
}

void dvrcore::QueueIpcSend(void* data, uint32_t length) {
  SendQueue.push_back(IpcSendBlock{data, length});
  if (SendQueue.size() == 1) StartIpcSend();
}

void dvrcore::StartIpcSend() {
  // Writes while the socket takes it, one send call at a time, and waits for
  // room only when the socket is full: a block costs one system call, not a
  // round through the event loop. Blocks go out whole and in order.
  while (!SendQueue.empty()) {
    const IpcSendBlock& block = SendQueue.front();
    // An empty block is never written: an empty message reads as a closed pipe.
    if (IpcSendOffset < block.Length) {
      if (!IpcSocket.is_open()) return;
      std::size_t chunk = std::min<std::size_t>(block.Length - IpcSendOffset, IPC_MAX_PACKET);
      boost::system::error_code error;
      std::size_t sent = IpcSocket.send(
          boost::asio::buffer(static_cast<uint8_t*>(block.Data) + IpcSendOffset, chunk), MSG_NOSIGNAL, error);
      if (error == boost::asio::error::would_block) {
        IpcSocket.async_wait(boost::asio::socket_base::wait_write, [this](const boost::system::error_code& waited) {
          if (waited) {
            DropIpcSendBlock();
          } else {
            StartIpcSend();
          }
        });
        return;
      }
      if (error) {
        // The link is being lost: the blocks behind wait to be freed.
        DropIpcSendBlock();
        return;
      }
      IpcSendOffset += static_cast<uint32_t>(sent);
      continue;
    }
    DropIpcSendBlock();
  }
}

void dvrcore::DropIpcSendBlock() {
  std::free(SendQueue.front().Data);
  SendQueue.pop_front();
  IpcSendOffset = 0;
}
