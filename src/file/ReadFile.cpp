/*
 * Reads a whole file into a string within a size bound, or says why it did not. The path is opened
 * once, and the checks and reads all use that descriptor, so they concern the same file even if
 * the path is replaced meanwhile. The buffer grows as needed, and outgrown ones are wiped before
 * they are freed.
 */
#include "file/ReadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace halvetra {

namespace {

// Owns the descriptor and closes it on every return path; not copyable, as a copy would close it
// twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A plain memset just before the memory is freed may be optimised away; this call is not.
void wipe(std::string& bytes) { ::explicit_bzero(bytes.data(), bytes.size()); }

FileRefusal unreadable() { return {FileRefusal::Kind::Unreadable, errno}; }

}  // namespace

std::string describe(const FileRefusal& refusal) {
  switch (refusal.kind) {
    case FileRefusal::Kind::Unreadable:
      return std::strerror(refusal.error);
    case FileRefusal::Kind::NotRegular:
      return "not a regular file";
    case FileRefusal::Kind::TooLarge:
      break;
  }
  return "larger than " + std::to_string(refusal.maxBytes) + " bytes";
}

Expected<std::string, FileRefusal> readRegularFile(const std::string& path, std::size_t maxBytes) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return unreadable();
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unreadable();
  if (!S_ISREG(info.st_mode)) return FileRefusal{FileRefusal::Kind::NotRegular};
  if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
    return FileRefusal{FileRefusal::Kind::TooLarge, 0, maxBytes};
  }

  // Room for one byte more than fstat said, to see the file grow without a
  // second buffer in the usual case.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t done = 0;
  while (true) {
    if (done == bytes.size()) {
      // The buffer stops growing at maxBytes + 1, so filling it that far proves the file is over
      // the bound.
      if (done > maxBytes) {
        wipe(bytes);
        return FileRefusal{FileRefusal::Kind::TooLarge, 0, maxBytes};
      }
      // Many /proc files report size 0; their buffer goes from 1 byte to 4096, then 8192, up to
      // the cap.
      std::string larger(std::min(std::max(bytes.size() * 2, std::size_t{4096}), maxBytes + 1),
                         '\0');
      std::memcpy(larger.data(), bytes.data(), done);
      wipe(bytes);
      bytes.swap(larger);
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before anything else runs, since it reads errno.
      FileRefusal refusal = unreadable();
      wipe(bytes);
      return refusal;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

std::optional<std::string> readRegularFileIfAny(const std::string& path, std::size_t maxBytes) {
  auto read = readRegularFile(path, maxBytes);
  if (!read.ok()) return std::nullopt;
  return *std::move(read);
}

}  // namespace halvetra
