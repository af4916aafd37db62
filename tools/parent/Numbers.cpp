/*
 * Converts text into numbers and bytes and formats numbers back: unsigned 32-bit values in decimal
 * or 0x-prefixed hex, non-negative seconds with an optional fraction, and even-length hex strings
 * into raw bytes. Each parser writes its output only on success and otherwise returns false with
 * the target untouched.
 */
#include "Numbers.h"

#include <cctype>
#include <cstdio>

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseNumber(const std::string& text, uint32_t& value) {
  uint64_t result = 0;
  // A bare "0x" has size 2, so it falls to the decimal branch and fails on 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // Eight hex digits after the prefix always fit in 32 bits, so no range check follows.
    if (text.size() > 10) return false;
    for (std::size_t i = 2; i < text.size(); ++i) {
      int digit = HexDigit(text[i]);
      if (digit < 0) return false;
      result = result * 16 + static_cast<uint64_t>(digit);
    }
  } else {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
      if (c < '0' || c > '9') return false;
      result = result * 10 + static_cast<uint64_t>(c - '0');
    }
    // Ten decimal digits can exceed 32 bits, e.g. 4294967296.
    if (result > 0xFFFFFFFFu) return false;
  }
  value = static_cast<uint32_t>(result);
  return true;
}

bool ParseSeconds(const std::string& text, double& seconds) {
  std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return false;
  // Rejects "5." but accepts ".5".
  if (point != std::string::npos && fraction.empty()) return false;
  if (whole.size() > 9) return false;
  for (char c : whole + fraction) {
    if (c < '0' || c > '9') return false;
  }
  double value = 0;
  for (char c : whole) value = value * 10 + (c - '0');
  // "1.25" sums 1 + 0.2 + 0.05.
  double scale = 0.1;
  for (char c : fraction) {
    value += (c - '0') * scale;
    scale /= 10;
  }
  seconds = value;
  return true;
}

bool ParseHexBytes(const std::string& hex, std::string& bytes) {
  if (hex.size() % 2 != 0) return false;
  std::string result;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]);
    int low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    result.push_back(static_cast<char>(high * 16 + low));
  }
  bytes = result;
  return true;
}

std::string Hex32(uint32_t value) {
  char text[16];
  // 255 becomes 0x000000FF.
  snprintf(text, sizeof text, "0x%08X", value);
  return text;
}
