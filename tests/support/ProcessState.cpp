/*
 * Reads process details from /proc for tests, and ProcessStateGuard saves the umask, securebits
 * and working directory when it is created and puts them back when it is destroyed.
 */
#include "ProcessState.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <fstream>

namespace testing_support {

ProcessStateGuard::ProcessStateGuard()
    : Mask(umask(022)), SecureBits(prctl(PR_GET_SECUREBITS)), Directory(boost::filesystem::current_path().string()) {
  umask(Mask);
}

ProcessStateGuard::~ProcessStateGuard() {
  umask(Mask);
  // prctl returns -1 when the securebits couldn't be read, and in that case nothing is restored.
  if (SecureBits >= 0) prctl(PR_SET_SECUREBITS, SecureBits);
  boost::system::error_code ignored;
  // Errors are ignored, so a saved directory that has since gone doesn't make the destructor
  // throw.
  boost::filesystem::current_path(Directory, ignored);
}

uid_t ParentUid() {
  std::map<std::string, std::string> status = ReadStatus("/proc/" + std::to_string(getppid()) + "/status");
  // The Uid value is four tab-separated IDs and stoul stops at the first tab, which gives the real
  // UID; a missing field makes stoul throw.
  return static_cast<uid_t>(std::stoul(status["Uid"]));
}

std::map<std::string, std::string> ReadStatus(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::set<std::string> MappedFiles() {
  std::set<std::string> files;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::size_t slash = line.find('/');
    // The path runs from the first '/', so anonymous mappings such as [heap] are skipped, and the
    // set keeps each file once however many mappings it has.
    if (slash != std::string::npos) files.insert(line.substr(slash));
  }
  return files;
}

unsigned FileMode(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return 0;
  // 07777 keeps the setuid, setgid and sticky bits as well as rwx.
  return status.st_mode & 07777;
}

uint64_t ResidentBytesOf(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/statm";
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  int read = fscanf(file, "%lu %lu", &size, &resident);
  fclose(file);
  // The second statm field counts pages: 300 resident pages of 4096 bytes give 1,228,800 bytes.
  return read == 2 ? uint64_t(resident) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace testing_support
