// The commands dvrparent plays, from its command line or from a script.
#ifndef DVRCORE_TOOLS_SCRIPT_H
#define DVRCORE_TOOLS_SCRIPT_H

#include <cstdint>
#include <string>
#include <vector>

struct Command {
  enum KindType { NONE, SEND, IDENTITY, RAW, SLEEP, AWAIT, STOP, LOSE };
  KindType Kind = NONE;
  uint32_t Target = 0;        // SEND
  uint32_t Type = 0;          // SEND
  std::string Data;           // SEND: the payload as written; RAW: hex
  std::string Bytes;          // SEND, RAW: the bytes to send
  std::string Name;           // IDENTITY
  std::string Version;        // IDENTITY
  uint32_t Milliseconds = 0;  // SLEEP, AWAIT
};

// Reads one line; a blank line or a comment gives NONE. False with the
// reason in `error` when the line is not a command.
bool ParseCommand(const std::string& line, Command& command, std::string& error);

// "T:TYPE:DATA" of the --send option.
bool ParseSendOption(const std::string& option, Command& command, std::string& error);

// The payload as typed: text, or "0x" and hex bytes.
bool ParsePayload(const std::string& text, std::string& bytes);

// How a command is shown when it is sent: numbers in the one syntax, the
// target in hex.
std::string Describe(const Command& command);

#endif  // DVRCORE_TOOLS_SCRIPT_H
