// records/replace_file.cpp: small files replaced whole, so that a reader sees the old text or
// the new one and never a part of either.
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/core.h"
#include "records/records.h"

namespace vantrel {

namespace {

// A name nobody can guess beside path, made by this call alone: O_EXCL refuses a file or a
// link planted there, so that the text never goes through a link to somebody else's file.
int createTemporary(const std::string& path, std::string& temp) {
  static constexpr std::string_view digits =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // A long file name is cut short, so that the temporary one fits where it fits.
  const size_t base = path.rfind('/') + 1;
  const std::string stem = path.substr(0, base + std::min<size_t>(path.size() - base, 200));
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<unsigned char, 12> drawn{};
    if (::getrandom(drawn.data(), drawn.size(), 0) != static_cast<ssize_t>(drawn.size())) {
      // Without the kernel's randomness O_EXCL still refuses whatever was planted there.
      uint64_t x =
          static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(attempt);
      for (unsigned char& b : drawn) {
        x = x * 6364136223846793005u + 1442695040888963407u;
        b = static_cast<unsigned char>(x >> 56);
      }
    }
    temp = stem + ".tmp.";
    for (const unsigned char b : drawn) temp += digits[b % digits.size()];
    const int fd = retryOnEINTR([&] {
      return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

Result<void> replaceFile(const std::string& path, std::string_view text) {
  std::string temp;
  const int fd = createTemporary(path, temp);
  if (fd < 0) return errorf("open %s: %s", path.c_str(), std::strerror(errno));
  const auto fail = [&](const char* step, int err) {
    ::unlink(temp.c_str());
    return errorf("%s %s: %s", step, path.c_str(), std::strerror(err));
  };
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        retryOnEINTR([&] { return ::write(fd, text.data() + done, text.size() - done); });
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::close(fd);
      return fail("write", err);
    }
    done += static_cast<size_t>(n);
  }
  // Made durable before the name points at it; a file system without fsync is no failure.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    const int err = errno;
    ::close(fd);
    return fail("write", err);
  }
  if (::close(fd) != 0) return fail("close", errno);
  if (std::rename(temp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

}  // namespace vantrel
