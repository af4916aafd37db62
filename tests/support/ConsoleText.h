// The console's line format: building expected lines and reading time
// stamps and colours back.
#ifndef DVRCORE_TESTS_SUPPORT_CONSOLETEXT_H
#define DVRCORE_TESTS_SUPPORT_CONSOLETEXT_H

#include <ctime>
#include <string>

namespace testing_support {

// Console lines as the core writes them, with the time stamp `stamp`
// ("HH:MM:SS") and the six-character name field `field`: coloured for
// levels up to 100 (`colour` the digit of the level's band), plain above.
std::string ColouredLine(int colour, const std::string& stamp, const std::string& field, const std::string& text);
std::string PlainLine(const std::string& stamp, const std::string& field, const std::string& text);

// The first "HH:MM:SS" in `line`, or "".
std::string StampOf(const std::string& line);
// Seconds since midnight of a "HH:MM:SS" stamp.
int SecondsOfStamp(const std::string& stamp);

// True when `line` (newline included) has the shape of a console line of
// either kind: one of the four colours, a stamp, a six-character name.
bool IsConsoleLine(const std::string& line);

// Seconds since midnight UTC of `when`.
int SecondOfDayUtc(time_t when);

// True when the seconds-of-day `stamp` lies between `from` and `to`
// (seconds since the epoch), one second of slack on either side, midnight
// wrap included.
bool StampWithin(int stamp, time_t from, time_t to);

// The colour digit that opens the console line ending in `text`: '5' for
// level 0, '2' for 25, '3' for 50, '1' for 100; 0 when there is none.
char ColourOf(const std::string& console, const std::string& text);

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_CONSOLETEXT_H
