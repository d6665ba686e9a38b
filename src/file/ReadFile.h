#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "text/Expected.h"

namespace halvetra {

// No file the relay reads (environment files, the TLS pair, a password) is
// anywhere near this large.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{1} << 20;

// Why a file was not read.
struct FileRefusal {
  enum class Kind {
    Unreadable,  // open, fstat or read failed: error says why
    NotRegular,  // a FIFO, a device, a directory, a socket
    TooLarge,    // over the bound, at the start or while it was read
  };
  Kind kind;
  int error = 0;             // the errno, for Unreadable
  std::size_t maxBytes = 0;  // the bound, for TooLarge
};

// The system's text for Unreadable's error, "not a regular file", or "larger
// than N bytes".
std::string describe(const FileRefusal& refusal);

// The whole of a regular file of at most maxBytes; a symlink to one is fine.
// Opened without blocking and checked before anything is read, so a FIFO or a
// device at the path is refused at once rather than waited on or read without
// end; the bound holds during the read too, for a file that grows. No copy of
// the bytes is left behind in freed memory: keys and passwords come this way.
Expected<std::string, FileRefusal> readRegularFile(const std::string& path,
                                                   std::size_t maxBytes = kMaxReadFileBytes);

// The same for a file whose absence only means a fallback (the machine's
// name, /proc, the cgroup files): its text, or nothing whatever the refusal.
std::optional<std::string> readRegularFileIfAny(const std::string& path,
                                                std::size_t maxBytes = kMaxReadFileBytes);

}  // namespace halvetra
