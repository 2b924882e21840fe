/*
 * Exercises create_log_file on the kinds of path a log may point at: an existing file of the
 * running user, one owned by another user, a FIFO with and without a reader, and /dev/null. Each
 * test works in a fresh folder that the fixture makes and removes afterwards. The checks look at
 * the file's content and permission bits after the call, and use write_all to see whether the
 * returned descriptor takes writes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "log/log.hpp"

namespace orvane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of the test's own: not sticky, so the kernel's protection of files in shared
// folders does not stand in for the program's own checks.
class LogFile : public ::testing::Test {
 protected:
  LogFile() {
    // mkdtemp replaces the trailing six X's in place with a unique suffix, so the name buffer
    // itself becomes the folder's path.
    std::string name = (fs::temp_directory_path() / "orvane-log-file-XXXXXX").string();
    folder = ::mkdtemp(name.data());
  }
  ~LogFile() override { fs::remove_all(folder); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t mode(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // Masking with 07777 drops the file-type bits and keeps only permission, setuid, setgid and
    // sticky bits, so a regular file's 0100600 compares as 0600.
    return status.st_mode & 07777;
  }

  fs::path folder;
};

TEST_F(LogFile, AnExistingFileOfTheUserIsEmptiedAndMadeOwnerOnly) {
  const auto path = folder / "orvane.log";
  std::ofstream(path) << "earlier run\n";
  ::chmod(path.c_str(), 0666);
  auto file = create_log_file(path.string());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(read(path), "");
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(LogFile, AFileOfAnotherUserIsRefusedAndLeftAsItWas) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root can give a file to another user";
  const auto path = folder / "orvane.log";
  std::ofstream(path) << "another user's\n";
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Hands the file to a user and group other than the effective root, so the ownership check has a
  // foreign file to refuse.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto file = create_log_file(path.string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "Failed to create log file " + path.string() + ": it is owned by another user");
  // Unchanged content and mode show the refusal comes before any truncation or mode change.
  EXPECT_EQ(read(path), "another user's\n");
  EXPECT_EQ(mode(path), 0666u);
}

TEST_F(LogFile, AFifoWithoutAReaderFailsAtOnceAndOneWithAReaderIsWritten) {
  const auto path = folder / "orvane.log";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The open runs on its own thread, since opening a FIFO for writing can block until a reader
  // appears; the 5-second wait tells a prompt refusal from a hang.
  auto opening = std::async(std::launch::async, [&] { return create_log_file(path.string()); });
  if (opening.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the open waits for a reader";
    ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK));  // lets it go
  }
  // get() returns once the call has ended, either on its own or after the reader opened in the
  // failure branch let it go.
  auto refused = opening.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Failed to create log file " + path.string() + ": it is a FIFO that nobody reads");

  // A nonblocking read end opens without waiting for a writer, and it stays open so that the
  // second create_log_file finds a reader.
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto file = create_log_file(path.string());
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);  // writes wait for the reader
  ASSERT_TRUE(write_all(file->get(), "line\n"));
  char got[8] = {};
  // Exactly five bytes, the length of "line\n", come through; the buffer has room for more, so an
  // extra byte would show.
  EXPECT_EQ(::read(reader, got, sizeof got), 5);
  ::close(reader);
}

TEST_F(LogFile, DevNullIsWrittenAndKeepsItsMode) {
  // The mode is read first because /dev/null is shared with every other process; it must not be
  // narrowed the way a regular log file is.
  const mode_t before = mode("/dev/null");
  auto file = create_log_file("/dev/null");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_TRUE(write_all(file->get(), "line\n"));
  EXPECT_EQ(mode("/dev/null"), before);
  if (mode("/dev/null") != before)
    ::chmod("/dev/null", before);  // shared by every process here
}

}  // namespace
}  // namespace orvane::log
