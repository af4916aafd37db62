/*
 * Turns script lines and the --send option text into Command values, and Commands back into the
 * text shown when they are sent. ParseCommand reads whitespace-separated words: the first picks
 * the kind, numbers go through ParseNumber, hex through ParseHexBytes, and NoMore rejects trailing
 * words. The Command is reset before parsing, so after a failure it may be partly filled and only
 * `error` is meaningful.
 */
#include "Script.h"

#include <sstream>

#include "Numbers.h"

namespace {

// Returns false so a caller can record the reason and fail in one statement.
bool Fail(std::string& error, const std::string& text) {
  error = text;
  return false;
}

bool NumberWord(std::istringstream& words, const char* what, uint32_t& value, std::string& error) {
  std::string word;
  if (!(words >> word)) return Fail(error, std::string("missing ") + what);
  if (!ParseNumber(word, value)) return Fail(error, std::string("invalid ") + what + " '" + word + "'");
  return true;
}

bool NoMore(std::istringstream& words, const std::string& command, std::string& error) {
  std::string extra;
  if (words >> extra) return Fail(error, "unexpected '" + extra + "' after " + command);
  return true;
}

}  // namespace

bool ParsePayload(const std::string& text, std::string& bytes) {
  // Only a lower-case "0x" prefix selects hex here; "0X41" or plain words are sent as the literal
  // text.
  if (text.rfind("0x", 0) != 0) {
    bytes = text;
    return true;
  }
  return ParseHexBytes(text.substr(2), bytes);
}

bool ParseCommand(const std::string& line, Command& command, std::string& error) {
  command = Command();
  std::istringstream words(line);
  std::string name;
  // A successful read makes name non-empty, so name[0] is in range; "#" marks a comment only as
  // the first character of the first word.
  if (!(words >> name) || name[0] == '#') return true;
  if (name == "send") {
    command.Kind = Command::SEND;
    if (!NumberWord(words, "target", command.Target, error)) return false;
    if (!NumberWord(words, "type", command.Type, error)) return false;
    // The payload is the rest of the line with inner spaces kept, so "send 0x10000000 3 hello
    // world" sends "hello world"; no payload gives empty Data and empty Bytes.
    std::getline(words >> std::ws, command.Data);
    if (!ParsePayload(command.Data, command.Bytes)) return Fail(error, "invalid hex data '" + command.Data + "'");
    return true;
  }
  if (name == "identity") {
    command.Kind = Command::IDENTITY;
    if (!(words >> command.Name)) return Fail(error, "missing name");
    // The version is optional; when absent the stream is left failed, so NoMore reads nothing and
    // succeeds.
    words >> command.Version;
    return NoMore(words, name, error);
  }
  if (name == "raw") {
    command.Kind = Command::RAW;
    if (!(words >> command.Data)) return Fail(error, "missing hex bytes");
    // Unlike send, raw takes bare hex without "0x" and must yield at least one byte.
    if (!ParseHexBytes(command.Data, command.Bytes) || command.Bytes.empty()) {
      return Fail(error, "invalid hex bytes '" + command.Data + "'");
    }
    return NoMore(words, name, error);
  }
  if (name == "sleep" || name == "await") {
    command.Kind = name == "sleep" ? Command::SLEEP : Command::AWAIT;
    // Uses ParseNumber, so "0x3e8" and "1000" give the same delay.
    if (!NumberWord(words, "milliseconds", command.Milliseconds, error)) return false;
    return NoMore(words, name, error);
  }
  if (name == "stop" || name == "lose") {
    command.Kind = name == "stop" ? Command::STOP : Command::LOSE;
    return NoMore(words, name, error);
  }
  return Fail(error, "unknown command '" + name + "'");
}

bool ParseSendOption(const std::string& option, Command& command, std::string& error) {
  std::size_t first = option.find(':');
  // Only the first two colons split, so the data may hold colons: "0x10000000:3:a:b" gives data
  // "a:b".
  std::size_t second = first == std::string::npos ? first : option.find(':', first + 1);
  if (second == std::string::npos) return Fail(error, "expected TARGET:TYPE:DATA");
  command = Command();
  command.Kind = Command::SEND;
  std::string target = option.substr(0, first);
  std::string type = option.substr(first + 1, second - first - 1);
  // An empty part, as in "::x", fails here as an invalid number.
  if (!ParseNumber(target, command.Target)) return Fail(error, "invalid target '" + target + "'");
  if (!ParseNumber(type, command.Type)) return Fail(error, "invalid type '" + type + "'");
  command.Data = option.substr(second + 1);
  if (!ParsePayload(command.Data, command.Bytes)) return Fail(error, "invalid hex data '" + command.Data + "'");
  return true;
}

std::string Describe(const Command& command) {
  switch (command.Kind) {
    case Command::SEND: {
      // The target is shown in hex, the type in decimal, and the data as typed rather than as
      // bytes.
      std::string text = "send " + Hex32(command.Target) + " " + std::to_string(command.Type);
      if (!command.Data.empty()) text += " " + command.Data;
      return text;
    }
    case Command::IDENTITY:
      return "identity " + command.Name + (command.Version.empty() ? "" : " " + command.Version);
    case Command::RAW:
      return "raw " + command.Data;
    case Command::SLEEP:
      return "sleep " + std::to_string(command.Milliseconds);
    case Command::AWAIT:
      return "await " + std::to_string(command.Milliseconds);
    case Command::STOP:
      return "stop";
    case Command::LOSE:
      return "lose";
    // NONE, a blank or comment line, describes as an empty string.
    case Command::NONE:
      break;
  }
  return "";
}
