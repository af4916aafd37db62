// Reading what probe plugins recorded: call orders, ipc packets, status and
// configuration deliveries, log records a listening probe was given.
#ifndef DVRCORE_TESTS_SUPPORT_PROBECALLS_H
#define DVRCORE_TESTS_SUPPORT_PROBECALLS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CoreInstall.h"

namespace testing_support {

// The entry names of a probe's calls, in call order, keeping only `keep`.
std::vector<std::string> Entries(const std::vector<ProbeCall>& calls, const std::set<std::string>& keep);
// Position of the first call to `entry` (and with `field`=`value` when
// given), or -1.
int Position(const std::vector<ProbeCall>& calls, const std::string& entry, const std::string& field = "",
             const std::string& value = "");

bool IsIpcPacket(const ProbeCall& call);
// The ipc packets `file` has been handed so far.
std::vector<ProbeCall> IpcCalls(const CoreInstall& install, const std::string& file);

std::function<bool(const ProbeCall&)> ConfigUpdates();
std::function<bool(const ProbeCall&)> StatusWrites();
// The data bytes a probe recorded, as text.
std::string DataText(const ProbeCall& call);

// A probe that takes every log record the dispatch loop delivers.
std::map<std::string, std::string> ListenerConfig(uint32_t id);
// The text of a log record delivered to a listener, without its NUL.
std::string LogText(const ProbeCall& call);
// The levels of the records with `text` that the listener `file` was given,
// once there are `count` of them or `timeoutMs` has passed.
std::vector<long long> LoggedLevels(const CoreInstall& install, const std::string& file, const std::string& text,
                                    std::size_t count, int timeoutMs);

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_PROBECALLS_H
