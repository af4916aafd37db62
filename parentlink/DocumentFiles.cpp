#include "parentlink/DocumentFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

namespace {

// The folder of `name` with its separator ("" for the working directory),
// and the name within it.
void SplitName(const std::string& name, std::string& folder, std::string& base) {
  std::string::size_type slash = name.rfind('/');
  folder = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  base = slash == std::string::npos ? name : name.substr(slash + 1);
}

// Makes the rename itself durable; a failure costs only that.
void SyncFolder(const std::string& folder) {
  int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Gives the new file the old one's owner where this process may, then its
// mode (a change of owner clears set-ID bits, so the mode comes last).
bool KeepAttributes(int fd, const struct stat& old) {
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Not ours to give: the file stays this process's own.
    }
  }
  return fchmod(fd, old.st_mode & 07777) == 0;
}

// Writes `document` whole to the open temporary file and flushes it to disk.
// Closes `file`; 0 or the errno value of the failed step.
int WriteWhole(const TiXmlDocument& document, FILE* file, const struct stat* old) {
  int fd = fileno(file);
  int error = 0;
  errno = 0;
  bool saved = false;
  try {
    saved = document.SaveFile(file);
  } catch (const std::exception&) {
    errno = ENOMEM;
  }
  if (!saved || fflush(file) != 0) error = errno ? errno : EIO;
  if (!error && old && !KeepAttributes(fd, *old)) error = errno;
  if (!error && fsync(fd) != 0) error = errno;
  if (fclose(file) != 0 && !error) error = errno;
  return error;
}

}  // namespace

bool LoadDocumentFile(TiXmlDocument& document, const std::string& name) {
  struct stat status;
  // Looked at before opening too: opening some devices has effects of its own.
  if (stat(name.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // Without waiting: the name may have become a FIFO since.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size > MAX_DOCUMENT_BYTES) {
    close(fd);
    return false;
  }
  FILE* file = fdopen(fd, "rb");
  if (!file) {
    close(fd);
    return false;
  }
  bool loaded = false;
  try {
    loaded = document.LoadFile(file);
  } catch (const std::exception&) {
    // The allocator gave up inside the library: as unreadable as a missing file.
  }
  fclose(file);
  return loaded;
}

int SaveDocumentFile(const TiXmlDocument& document, const std::string& name) {
  std::string folder;
  std::string base;
  SplitName(name, folder, base);
  // Only a regular file passes on its mode; a link is replaced, not followed.
  struct stat old;
  bool replacing = lstat(name.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string temporary;
  try {
    temporary = folder + "." + base + ".XXXXXX";
  } catch (const std::exception&) {
    return ENOMEM;
  }
  // O_CREAT | O_EXCL with mode 0600, and no link followed.
  int fd = mkostemp(&temporary[0], O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  FILE* file = fdopen(fd, "w");
  int error = file ? WriteWhole(document, file, replacing ? &old : nullptr) : errno;
  if (!file) close(fd);
  if (!error && rename(temporary.c_str(), name.c_str()) != 0) error = errno;
  if (error) {
    unlink(temporary.c_str());
    return error;
  }
  SyncFolder(folder);
  return 0;
}
