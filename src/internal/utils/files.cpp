/*
 * Reads and writes go straight to POSIX calls, looping over short transfers and retrying those
 * that a signal interrupted. The replacing writer creates, chmods, fills, syncs, closes and
 * renames in that order, and each step runs only if the one before it succeeded. Failure texts are
 * built from errno, so they must be made before another call can change it.
 */
#include "internal/utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/utils/fd.hpp"

namespace utils {

namespace {

// The temporary file shares the target's directory because rename cannot cross file systems.
// "conf/a.json" gives "conf/.a.json.tmp-XXXXXX"; "/a" has an empty dir and gives "/.a.tmp-XXXXXX".
std::string TempTemplate(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + "/." + base + ".tmp-XXXXXX";
}

// False (errno telling why) when the data could not all be written.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ErrnoText(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error(ErrnoText("open", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(ErrnoText("read", path));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFileAtomically(const std::string& path, const std::string& data, AtomicWriteOptions options) {
  bool name_target = options.names == AtomicWriteNames::kTarget;
  std::string tmpl = TempTemplate(path);
  // mkostemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) return Error(ErrnoText("open", name_target ? path : tmpl));
  std::string tmp = name.data();
  auto fail = [&](const char* op) {
    // Taken first, since the close and unlink below may overwrite errno.
    std::string text = ErrnoText(op, name_target ? path : tmp);
    fd.Reset();
    ::unlink(tmp.c_str());
    return Error(text);
  };
  if (::fchmod(fd.get(), options.mode) != 0) return fail("chmod");
  if (!WriteAll(fd.get(), data)) return fail("write");
  if (::fsync(fd.get()) != 0) return fail("sync");
  // Closed by hand to see its error; Release empties fd first, so its destructor cannot close the
  // same number again.
  if (::close(fd.Release()) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return Status::Ok();
}

}  // namespace utils
