/*
 * Checks which paths readRegularFile reads, which it refuses and with what kind of refusal, using
 * real files in a scratch directory. Entries under /proc and /dev cover files whose reported size
 * says nothing about their content. These paths tie the tests to Linux.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "file/ReadFile.h"

namespace halvetra {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory of its own and removes it afterwards, so that creating a FIFO
// or a link never meets a name left by an earlier test.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("read-file-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST_F(ReadFileTest, ReadsARegularFileOrALinkToOne) {
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end after "a".
  std::string path = write("pem", std::string("a\0b", 3));
  fs::create_symlink(path, dir_ / "live");
  for (const std::string& name : {path, (dir_ / "live").string()}) {
    auto read = readRegularFile(name);
    ASSERT_TRUE(read.ok()) << name;
    EXPECT_EQ(*read, std::string("a\0b", 3));
  }
  auto empty = readRegularFile(write("empty", ""));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// A FIFO with no writer would block an ordinary open, and a device would be
// read without end: both are refused before any read.
TEST_F(ReadFileTest, RefusesWhatIsNoRegularFileOrOverTheBound) {
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Links are followed, so this one is judged by the device behind it, just as a link to a regular
  // file is read.
  fs::create_symlink("/dev/zero", dir_ / "zero");
  struct Case {
    std::string path;
    std::size_t maxBytes;
    FileRefusal::Kind kind;
  };
  const Case cases[] = {
      {fifo, kMaxReadFileBytes, FileRefusal::Kind::NotRegular},
      {(dir_ / "zero").string(), kMaxReadFileBytes, FileRefusal::Kind::NotRegular},
      {dir_.string(), kMaxReadFileBytes, FileRefusal::Kind::NotRegular},
      {write("eleven", std::string(11, 'x')), 10, FileRefusal::Kind::TooLarge},
      // Size 0 to fstat, over a kilobyte to read: the bound holds during the read.
      {"/proc/self/status", 100, FileRefusal::Kind::TooLarge},
      {(dir_ / "missing").string(), kMaxReadFileBytes, FileRefusal::Kind::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = readRegularFile(c.path, c.maxBytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().kind, c.kind);
  }
  // A missing file is described by the system's error text, an oversized one by the bound that was
  // passed in.
  auto missing = readRegularFile((dir_ / "missing").string()).error();
  EXPECT_EQ(describe(missing), "No such file or directory");
  // The file exists already: it was written while the table above was being built.
  auto eleven = readRegularFile((dir_ / "eleven").string(), 10).error();
  EXPECT_EQ(describe(eleven), "larger than 10 bytes");
}

TEST_F(ReadFileTest, ReadsAFileThatHasGrownSinceItsSizeWasTaken) {
  auto read = readRegularFile("/proc/self/status");
  ASSERT_TRUE(read.ok());
  // A reader that trusted the reported size of 0 would return an empty text and miss this line.
  EXPECT_NE(read->find("\nVmRSS:"), std::string::npos);
  // Exactly at the bound is within it.
  auto atBound = readRegularFile(write("ten", std::string(10, 'x')), 10);
  ASSERT_TRUE(atBound.ok());
  EXPECT_EQ(atBound->size(), 10u);
}

}  // namespace
}  // namespace halvetra
