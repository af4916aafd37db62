// The status document as the core prints it for publishing.
#ifndef DVRCORE_TESTS_STATUSTEXT_H
#define DVRCORE_TESTS_STATUSTEXT_H

#include <cctype>
#include <string>

namespace housekeeping {

struct StatusText {
  bool Valid = false;   // exactly the expected form
  int Throttling = -1;  // 0 or 1
  long long Time = -1;  // seconds since the epoch
};

// Reads `<?xml ?><mDVR><Memory ID="-2147483648" Throttling="T" Time="N" /></mDVR>`,
// nothing more and nothing less.
inline StatusText ParseStatusText(const std::string& text) {
  static const std::string HEAD = "<?xml ?><mDVR><Memory ID=\"-2147483648\" Throttling=\"";
  static const std::string MIDDLE = "\" Time=\"";
  static const std::string TAIL = "\" /></mDVR>";
  StatusText status;
  if (text.compare(0, HEAD.size(), HEAD) != 0) return status;
  std::size_t at = HEAD.size();
  if (at >= text.size() || (text[at] != '0' && text[at] != '1')) return status;
  int throttling = text[at] - '0';
  ++at;
  if (text.compare(at, MIDDLE.size(), MIDDLE) != 0) return status;
  at += MIDDLE.size();
  std::size_t digits = at;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == at || digits - at > 18 || text.compare(digits, std::string::npos, TAIL) != 0) return status;
  status.Valid = true;
  status.Throttling = throttling;
  status.Time = std::stoll(text.substr(at, digits - at));
  return status;
}

}  // namespace housekeeping

#endif  // DVRCORE_TESTS_STATUSTEXT_H
