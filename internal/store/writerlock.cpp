// The writer's lock of a database file and the process that holds it.
#include "internal/store/writerlock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "internal/base/file.h"

namespace store {

// Tries the writer byte with a non-blocking fcntl and, when the kernel reports a conflict, scans
// /proc to name a process that has it. lockWriterByte turns to writerLockHolder only after a
// conflict, so a lock that succeeds costs no scan. The scan looks later than the failed lock did:
// the holder may be gone by then, which changes the wording of the error while ErrLockHeld stays
// its cause.
const base::Error ErrLockHeld("lock held by another process");

base::Result<void> lockWriterByte(int fd, bool exclusive, std::string_view name) {
  // The zero fill matters: F_OFD_SETLK wants l_pid to be 0 and fails with EINVAL otherwise.
  struct flock fl {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kWriterLockByte;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  // Saved at once, since later calls may overwrite errno. EAGAIN and EACCES both mean a
  // conflicting lock.
  const int err = errno;
  if (err != EAGAIN && err != EACCES) return base::Fail(fmt::format("lock {}: {}", name, base::ErrnoText(err)));
  const long holder = writerLockHolder(fd);
  return base::Fail(base::Error::WithCause(holder > 0 ? fmt::format("lock {}: held by process {}", name, holder)
                                                      : fmt::format("lock {}: held by another process", name),
                                           ErrLockHeld));
}

namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

long writerLockHolder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  // "lock:\t1: OFDLCK ADVISORY  WRITE -1 fe:00:10952791 4611686018427387904 ...":
  // the device (hexadecimal major:minor) and inode of the file, then the
  // first byte of the range.
  const std::string want = fmt::format("{:02x}:{:02x}:{} {} ", major(st.st_dev), minor(st.st_dev),
                                       static_cast<unsigned long>(st.st_ino), kWriterLockByte);
  const long self = ::getpid();
  DIR* procs = ::opendir("/proc");
  if (!procs) return 0;
  long found = 0;
  while (found == 0) {
    const dirent* p = ::readdir(procs);
    if (!p) break;
    const std::string_view pidName(p->d_name);
    if (!allDigits(pidName)) continue;
    long pid = 0;
    std::from_chars(pidName.data(), pidName.data() + pidName.size(), pid);
    // A conflict between two descriptors of this same process therefore ends in 0.
    if (pid == self) continue;
    const std::string infoDir = fmt::format("/proc/{}/fdinfo", pidName);
    DIR* fds = ::opendir(infoDir.c_str());
    if (!fds) continue;  // gone, or not ours to read
    while (const dirent* f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      std::ifstream info(infoDir + "/" + f->d_name);
      std::string line;
      while (std::getline(info, line)) {
        // READ or WRITE is not compared, so a shared holder is found as well as an exclusive one.
        if (line.starts_with("lock:") && line.find("OFDLCK") != std::string::npos &&
            line.find(want) != std::string::npos) {
          found = pid;
          break;
        }
      }
      // Leaves only the descriptor loop, so both directories still get closed.
      if (found) break;
    }
    ::closedir(fds);
  }
  ::closedir(procs);
  return found;
}

}  // namespace store
