// The core's documents as the housekeeping tests expect them: saved and
// published texts of the core document, the status document read back.
#ifndef DVRCORE_TESTS_SUPPORT_DOCUMENTTEXTS_H
#define DVRCORE_TESTS_SUPPORT_DOCUMENTTEXTS_H

#include <cctype>
#include <string>

namespace testing_support {

// The saved form of a document printed compactly, as it is published: line
// breaks and the indentation after them removed.
inline std::string Compact(const std::string& saved) {
  std::string compact;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i] != '\n') {
      compact.push_back(saved[i]);
      continue;
    }
    while (i + 1 < saved.size() && saved[i + 1] == ' ') ++i;
  }
  return compact;
}

// core.xml as the core saves it.
inline std::string SavedCoreDocument(int throttling) {
  return "<?xml ?>\n<mDVR Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
         "\" />\n</mDVR>\n";
}

// The core document as published: the saved one with the product added.
inline std::string PublishedCoreDocument(int throttling, const std::string& family, const std::string& version) {
  return "<?xml ?><mDVR Delta=\"0\"><Memory ID=\"-2147483648\" Throttling=\"" + std::to_string(throttling) +
         "\" /><Product Family=\"" + family + "\" Version=\"" + version + "\" /></mDVR>";
}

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

}  // namespace testing_support

#endif  // DVRCORE_TESTS_SUPPORT_DOCUMENTTEXTS_H
