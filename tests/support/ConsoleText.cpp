/*
 * Builds and checks console lines in the form an HH:MM:SS stamp, a six-character field, then a
 * text, either plain or wrapped in colour escapes. ColouredLine and PlainLine produce the expected
 * bytes, and IsConsoleLine checks a line against fixed offsets of the same layouts. StampOf and
 * SecondsOfStamp pull a stamp out of a line, and StampWithin tests it against a wall-clock window.
 * ColourOf finds the line carrying a given text in captured output and returns its colour digit.
 */
#include "ConsoleText.h"

#include <cctype>

namespace testing_support {

std::string ColouredLine(int colour, const std::string& stamp, const std::string& field, const std::string& text) {
  // The colour is written as the digit after "\033[3". IsConsoleLine accepts only 1, 2, 3 or 5 in
  // that place.
  return "\033[3" + std::to_string(colour) + "m" + stamp + "\033[36m " + field + "\033[0m " + text + "\n";
}

std::string PlainLine(const std::string& stamp, const std::string& field, const std::string& text) {
  return stamp + " " + field + " " + text + "\n";
}

namespace {

bool IsStampAt(const std::string& text, std::size_t at) {
  if (at + 8 > text.size()) return false;
  for (std::size_t i = 0; i < 8; ++i) {
    char c = text[at + i];
    // Only the shape is checked, with colons at 2 and 5 and digits elsewhere, so "99:99:99" also
    // passes.
    if (i == 2 || i == 5 ? c != ':' : !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// No escape byte and no newline in [from, to).
bool IsPlainText(const std::string& text, std::size_t from, std::size_t to) {
  // find_first_of returns npos when neither byte occurs, and npos is never below `to`.
  return to >= from && to <= text.size() && text.find_first_of("\033\n", from) >= to;
}

}  // namespace

std::string StampOf(const std::string& line) {
  // The first stamp-shaped run is taken, which skips the escape prefix of coloured lines. The
  // result is "" when none is found.
  for (std::size_t at = 0; at + 8 <= line.size(); ++at) {
    if (IsStampAt(line, at)) return line.substr(at, 8);
  }
  return "";
}

int SecondsOfStamp(const std::string& stamp) {
  // "01:02:03" gives 3600 + 120 + 3 = 3723.
  return std::stoi(stamp.substr(0, 2)) * 3600 + std::stoi(stamp.substr(3, 2)) * 60 + std::stoi(stamp.substr(6, 2));
}

bool IsConsoleLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') return false;
  std::size_t end = line.size() - 1;
  // In the coloured form the digit sits at 3, the stamp at 5–12, the name at 19–24 and the text
  // from 30, so 31 bytes is an empty text plus its newline. In the plain form the name sits at
  // 9–14 and the text starts at 16.
  if (line.compare(0, 3, "\033[3") == 0) {
    // ESC [ 3 C m HH:MM:SS ESC [ 3 6 m ' ' name(6) ESC [ 0 m ' ' text
    return line.size() >= 31 && std::string("1235").find(line[3]) != std::string::npos && line[4] == 'm' &&
           IsStampAt(line, 5) && line.compare(13, 6, "\033[36m ") == 0 && IsPlainText(line, 19, 25) &&
           line.compare(25, 5, "\033[0m ") == 0 && IsPlainText(line, 30, end);
  }
  // HH:MM:SS ' ' name(6) ' ' text
  return line.size() >= 17 && IsStampAt(line, 0) && line[8] == ' ' && IsPlainText(line, 9, 15) && line[15] == ' ' &&
         IsPlainText(line, 16, end);
}

int SecondOfDayUtc(time_t when) {
  struct tm utc;
  gmtime_r(&when, &utc);
  return utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec;
}

bool StampWithin(int stamp, time_t from, time_t to) {
  constexpr int DAY = 24 * 3600;
  // The window runs from one second before `from` to one second after `to`, taken modulo a day.
  // For example, with `from` at 23:59:59 and `to` one second later, start is 86398 and span is 3.
  // A stamp of 00:00:00 then gives an offset of 2 and is accepted.
  int start = (SecondOfDayUtc(from) - 1 + DAY) % DAY;
  int span = static_cast<int>(to - from) + 2;
  int offset = ((stamp - start) % DAY + DAY) % DAY;
  return offset <= span;
}

char ColourOf(const std::string& console, const std::string& text) {
  // Matching the reset escape before the text finds only coloured lines, so a plain line gives 0.
  std::size_t at = console.find("\033[0m " + text + "\n");
  if (at == std::string::npos) return 0;
  std::size_t start = console.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  if (console.compare(start, 3, "\033[3") != 0 || start + 3 >= console.size()) return 0;
  return console[start + 3];
}

}  // namespace testing_support
