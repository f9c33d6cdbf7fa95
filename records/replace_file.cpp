// records/replace_file.cpp: small files replaced whole, so that a reader sees the old text or
// the new one and never a part of either.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "records/records.h"

namespace vantrel {

Result<void> replaceFile(const std::string& path, std::string_view text) {
  // One temporary name per process: two runs never share one, and a run's own second write
  // finds its first gone by then.
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errorf("open %s: %s", temp.c_str(), std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        retryOnEINTR([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(temp.c_str());
      return errorf("write %s: %s", temp.c_str(), std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return errorf("close %s: %s", temp.c_str(), std::strerror(err));
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return errorf("rename %s: %s", path.c_str(), std::strerror(err));
  }
  return {};
}

}  // namespace vantrel
