// The one number syntax of the tools' command lines and scripts.
#ifndef DVRCORE_TOOLS_NUMBERS_H
#define DVRCORE_TOOLS_NUMBERS_H

#include <cstdint>
#include <string>

// "0x" (or "0X") and one to eight hex digits, or decimal digits; the value
// must fit 32 bits. Nothing else: no sign, blanks or trailing characters.
bool ParseNumber(const std::string& text, uint32_t& value);

// Seconds as decimal digits with an optional fraction ("2", "0.5").
bool ParseSeconds(const std::string& text, double& seconds);

// The bytes of a hex string of even length ("00ff41"); false on anything else.
bool ParseHexBytes(const std::string& hex, std::string& bytes);

// "0x" and eight upper-case hex digits: how IDs and targets are shown.
std::string Hex32(uint32_t value);

#endif  // DVRCORE_TOOLS_NUMBERS_H
