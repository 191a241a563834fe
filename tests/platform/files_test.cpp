/*
 * Exercises the file helpers on real files, links, pipes and folders inside a temporary folder
 * made anew for each test. The tests set up their cases with system calls and streams and read the
 * results back through the helpers or with stat(), so modes, times and leftovers are checked on
 * disk. readFile() and writeAtomically() report failure by throwing, the calls on descriptors by
 * an error code, openRegularFile() and readFileInside() by an outcome. Where a write or an opening
 * must fail, several tests also check that old contents stay and nothing new appears.
 */
#include "drovi/platform/files.h"

#include "support/env_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

namespace drovi::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // mkdtemp() replaces the six X in the buffer itself, so it needs a writable string, and dir_ is
  // taken from it afterwards.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "drovi-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Counts direct children, which is enough to notice a temporary file left beside its target.
  size_t entries() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(FilesTest, XdgFoldersFollowTheEnvironment) {
  test::EnvGuard env;
  env.set("HOME", "/home/tester");
  env.unset("XDG_DATA_HOME");
  env.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(homeFolder(), fs::path("/home/tester"));
  EXPECT_EQ(dataHome(), fs::path("/home/tester/.local/share"));
  EXPECT_EQ(configHome(), fs::path("/home/tester/.config"));
  env.set("XDG_DATA_HOME", "/data");
  env.set("XDG_CONFIG_HOME", "/conf");
  EXPECT_EQ(dataHome(), fs::path("/data"));
  EXPECT_EQ(configHome(), fs::path("/conf"));
  // Relative or empty values are ignored, as the XDG rules say.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CONFIG_HOME", "");
  EXPECT_EQ(dataHome(), fs::path("/home/tester/.local/share"));
  EXPECT_EQ(configHome(), fs::path("/home/tester/.config"));
  // Without HOME the password database answers.
  env.unset("HOME");
  // The value depends on the account running the test, so it just has to be present.
  EXPECT_FALSE(homeFolder().empty());
}

TEST_F(FilesTest, ExpandsOnlyALeadingTilde) {
  test::EnvGuard env;
  env.set("HOME", "/home/tester");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester/"},
      {"~/a/b", "/home/tester/a/b"},
      {"~other/a", "~other/a"},
      {"/x/~/y", "/x/~/y"},
      {"", ""},
      {"a~", "a~"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in), c.out) << c.in;
  // With the root as home, joining must not give "//x".
  env.set("HOME", "/");
  EXPECT_EQ(expandTilde("~/x"), "/x");
}

TEST_F(FilesTest, WritesAtomicallyWithTheModeAndReadsBack) {
  const fs::path file = dir_ / "settings.json";
  writeAtomically(file, "first", 0600);
  EXPECT_EQ(readFile(file), "first");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string big(1 << 20, '\0');
  // Because 7 is odd, each run of 256 steps passes through all byte values, so NUL and line ends
  // must survive as well.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeAtomically(file, big);
  EXPECT_EQ(readFile(file), big);
  writeAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
  // A temporary name made by adding to the target's name would be too long here.
  const fs::path longName = dir_ / std::string(255, 'n');  // the longest name allowed
  writeAtomically(longName, "long");
  EXPECT_EQ(readFile(longName), "long");
  EXPECT_EQ(entries(), 2u);  // no temporary file left over
}

TEST_F(FilesTest, FailedWritesThrowAndLeaveNoTemporaryFile) {
  // The parent is a regular file: creating the temporary file fails (even as root).
  const fs::path plain = dir_ / "plain";
  writeAtomically(plain, "keep");
  EXPECT_THROW(writeAtomically(plain / "child", "x"), fs::filesystem_error);

  // The target is a folder: the rename fails after the temporary file was written.
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  fs::path inside = folder / "x";
  // The unnamed stream is closed at the end of the statement, so the byte is in the file before
  // the next call.
  std::ofstream(inside) << "y";
  EXPECT_THROW(writeAtomically(folder, "data"), fs::filesystem_error);

  EXPECT_EQ(readFile(plain), "keep");
  EXPECT_EQ(entries(), 2u);  // "plain" and "folder" only
  // A missing parent folder is not created.
  EXPECT_THROW(writeAtomically(dir_ / "missing" / "f", "x"), fs::filesystem_error);
}

TEST_F(FilesTest, ReadFileFailuresNameThePath) {
  // Caught by hand to look at the message, which EXPECT_THROW would discard.
  try {
    readFile(dir_ / "absent");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos);
  }
  // On Linux a folder can be opened read-only and the read then fails; that must not end as an
  // empty string.
  EXPECT_THROW(readFile(dir_), fs::filesystem_error);
}

TEST_F(FilesTest, ExecutableFilesAreRegularFilesThisProcessMayRun) {
  const fs::path tool = dir_ / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "text";
  // With no execute bit set, access() refuses a regular file even to root, so the result does not
  // depend on who runs the test.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);  // searchable, so "executable" to access(), but no file
  fs::create_symlink(tool, dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    fs::path path;
    bool executable;
  };
  const Case cases[] = {{tool, true},
                        {plain, false},
                        {folder, false},
                        {dir_ / "link", true},
                        {dir_ / "dangling", false},
                        {dir_ / "absent", false}};
  for (const Case& c : cases) EXPECT_EQ(isExecutableFile(c.path), c.executable) << c.path;
}

TEST_F(FilesTest, ModificationTimeIsTheItemsOwnWithItsFraction) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  // UTIME_OMIT leaves the access time alone. A quarter of a second is exact in binary, so the
  // result can be compared without a tolerance.
  const struct timespec fileTimes[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fileTimes, 0), 0);
  const fs::path link = dir_ / "link";
  fs::create_symlink(file, link);
  // Set with AT_SYMLINK_NOFOLLOW below; without that flag the target's time would be overwritten.
  const struct timespec linkTimes[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(modificationTime(file), 1'700'000'000.25);
  EXPECT_EQ(modificationTime(link), 1'600'000'000.0);  // the link's own, not its target's
  EXPECT_EQ(modificationTime(dir_ / "absent"), std::nullopt);
}

TEST_F(FilesTest, ADescriptorIsClosedOnceByItsOneOwner) {
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Ownership passes from first to second to third while the number stays the same. Each move
    // must leave its source empty, or the descriptor would be closed more than once at the end of
    // the block.
    FileDescriptor first(fd);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first.isOpen());
    EXPECT_EQ(second.get(), fd);
    FileDescriptor third;
    third = std::move(second);
    EXPECT_EQ(third.get(), fd);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  // F_GETFD fails with EBADF for a number that is not open. Nothing may open a file before this
  // check, since the system hands out the lowest free number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed when its owner went
  EXPECT_EQ(errno, EBADF);

  FileDescriptor released(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int kept = released.release();
  EXPECT_FALSE(released.isOpen());
  EXPECT_EQ(released.close(), 0);  // nothing held: nothing to close
  EXPECT_EQ(::close(kept), 0);     // still open after release, closed here once
}

TEST_F(FilesTest, ANewFileIsMadeOnlyWhereNothingIs) {
  const fs::path file = dir_ / "new";
  std::error_code error;
  FileDescriptor created = createNewFile(file, 0600, error);
  ASSERT_TRUE(created.isOpen()) << error.message();
  EXPECT_FALSE(error);
  // An error_code is true when it holds an error, so EXPECT_FALSE means that the write succeeded.
  EXPECT_FALSE(writeAll(created, "written whole"));
  EXPECT_EQ(created.close(), 0);
  EXPECT_EQ(readFile(file), "written whole");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const fs::path target = dir_ / "target";
  std::ofstream(target) << "untouched";
  fs::create_symlink(target, dir_ / "link");
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // The name itself counts as taken, wherever a link leads: a link to a file and a link to nothing
  // both give file_exists.
  for (const fs::path& taken : {file, dir_ / "link", dir_ / "dangling"}) {
    EXPECT_FALSE(createNewFile(taken, 0644, error).isOpen()) << taken;
    EXPECT_EQ(error, std::errc::file_exists) << taken;
  }
  EXPECT_EQ(readFile(target), "untouched");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));  // nothing made through the dangling link
  EXPECT_EQ(readFile(file), "written whole");

  EXPECT_FALSE(createNewFile(dir_ / "missing" / "f", 0644, error).isOpen());
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  const FileDescriptor readOnly(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor is open but not for writing, which the system reports as EBADF.
  EXPECT_EQ(writeAll(readOnly, "x"), std::errc::bad_file_descriptor);
  EXPECT_FALSE(writeAll(readOnly, ""));  // nothing to write: nothing written, no error
}

TEST_F(FilesTest, OpensOnlyARegularFileItselfWithoutWaitingOrFollowingALink) {
  using Outcome = RegularFile::Outcome;
  std::ofstream(dir_ / "regular") << "kept";
  std::ofstream(dir_ / "target") << "untouched";
  fs::create_symlink(dir_ / "target", dir_ / "link");
  fs::create_symlink(dir_ / "made-through-a-link", dir_ / "dangling");
  fs::create_directory(dir_ / "folder");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);  // no writer: a plain open would wait

  // Opening "regular" for creating must find the file and keep its text, which the read of "kept"
  // further down confirms. "absent/below" is missing even for creating, because its parent folder
  // does not exist.
  struct Case {
    const char* name;
    OpenFor purpose;
    Outcome outcome;
  } cases[] = {
      {"regular", OpenFor::reading, Outcome::opened},    {"regular", OpenFor::creating, Outcome::opened},
      {"absent", OpenFor::reading, Outcome::missing},    {"absent/below", OpenFor::creating, Outcome::missing},
      {"link", OpenFor::reading, Outcome::link},         {"link", OpenFor::readingAndWriting, Outcome::link},
      {"dangling", OpenFor::creating, Outcome::link},  // nothing is made where it points
      {"folder", OpenFor::reading, Outcome::notRegular}, {"folder", OpenFor::creating, Outcome::notRegular},
      {"pipe", OpenFor::reading, Outcome::notRegular},   {"pipe", OpenFor::creating, Outcome::notRegular},
      {"made", OpenFor::creating, Outcome::opened},
  };
  for (const Case& c : cases) {
    const RegularFile opened = openRegularFile(dir_ / c.name, c.purpose);
    // Outcome, descriptor and error have to agree: an open file and no error for opened, an error
    // and no file for the others.
    EXPECT_EQ(opened.outcome, c.outcome) << c.name;
    EXPECT_EQ(opened.file.isOpen(), c.outcome == Outcome::opened) << c.name;
    EXPECT_EQ(static_cast<bool>(opened.error), c.outcome != Outcome::opened) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir_ / "made-through-a-link"));
  EXPECT_EQ(readFile(dir_ / "target"), "untouched");
  struct stat made {};
  ASSERT_EQ(::stat((dir_ / "made").c_str(), &made), 0);
  // Group and others get no rights on a file made by this call.
  EXPECT_EQ(made.st_mode & 0077, 0u);

  // The file kept blocks again as any file does, and reads and writes at offsets.
  RegularFile opened = openRegularFile(dir_ / "regular", OpenFor::readingAndWriting);
  ASSERT_EQ(opened.outcome, Outcome::opened);
  EXPECT_EQ(opened.size, 4u);
  EXPECT_EQ(::fcntl(opened.file.get(), F_GETFL) & O_NONBLOCK, 0);
  // The file has 4 bytes. Writing 2 at offset 6 makes it 8 long, with zeros at offsets 4 and 5.
  EXPECT_FALSE(writeAt(opened.file, "XY", 2, 6));  // past the end: the gap reads as zeros
  char bytes[8] = {};
  EXPECT_FALSE(readAt(opened.file, bytes, 8, 0));
  EXPECT_EQ(std::string(bytes, 8), std::string("kept\0\0XY", 8));
  // From offset 6 just 2 of the 4 wanted bytes exist; a short read is an error and not a partial
  // success.
  EXPECT_EQ(readAt(opened.file, bytes, 4, 6), std::errc::io_error);  // the file ends first
  EXPECT_FALSE(readAt(opened.file, bytes, 0, 100));                  // nothing to read
  const FileDescriptor readOnly(::open((dir_ / "regular").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(writeAt(readOnly, "x", 1, 0), std::errc::bad_file_descriptor);
}

TEST_F(FilesTest, ReadsOnlyARegularFileWithinTheFolderAndTheLimit) {
  using Outcome = BoundedFile::Outcome;
  // The file "outside" lies beside this folder, so links can lead out to it. The table below uses
  // a limit of 10 bytes, and "large" with its 11 is one too many.
  const fs::path folder = dir_ / "inside";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "small") << "12345";
  std::ofstream(folder / "sub" / "nested") << "nested";
  std::ofstream(folder / "empty");
  std::ofstream(folder / "large") << std::string(11, 'x');
  std::ofstream(dir_ / "outside") << "secret";
  fs::create_symlink(folder / "sub" / "nested", folder / "link-in");
  fs::create_symlink(dir_ / "outside", folder / "link-out");
  fs::create_symlink("../outside", folder / "relative-out");
  fs::create_symlink(folder, folder / "link-to-folder");
  fs::create_symlink(folder / "absent", folder / "dangling");
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "small").c_str(), times, 0), 0);

  struct Case {
    const char* name;
    Outcome outcome;
    std::string bytes;
  } cases[] = {
      {"small", Outcome::read, "12345"},
      {"empty", Outcome::read, ""},
      {"link-in", Outcome::read, "nested"},  // a link that stays inside is followed
      {"link-out", Outcome::linkOut, ""},    // one that leaves the folder is not
      {"relative-out", Outcome::linkOut, ""},
      {"link-to-folder", Outcome::linkOut, ""},  // the folder itself is not inside it
      {"dangling", Outcome::missing, ""},
      {"absent", Outcome::missing, ""},
      {"sub", Outcome::notRegular, ""},
      {"pipe", Outcome::notRegular, ""},  // opened without waiting for a writer, never read
      {"large", Outcome::tooLarge, ""},
  };
  for (const Case& c : cases) {
    const BoundedFile file = readFileInside(folder, folder / c.name, 10);
    EXPECT_EQ(file.outcome, c.outcome) << c.name;
    EXPECT_EQ(file.bytes, c.bytes) << c.name;
    // The modification time comes with a successful read and is absent for other outcomes.
    EXPECT_EQ(file.modified.has_value(), c.outcome == Outcome::read) << c.name;
  }
  EXPECT_EQ(readFileInside(folder, folder / "small", 10).modified, 1'700'000'000.5);
  EXPECT_EQ(readFileInside(folder, folder / "large", 11).outcome, Outcome::read);  // the limit itself fits
  // Five bytes against a limit of four.
  EXPECT_EQ(readFileInside(folder, folder / "small", 4).outcome, Outcome::tooLarge);
  // A folder that does not exist gives an outcome as well, not an exception.
  EXPECT_EQ(readFileInside(dir_ / "gone", dir_ / "gone" / "small", 10).outcome, Outcome::missing);
  EXPECT_EQ(readFile(dir_ / "outside"), "secret");
}

}  // namespace
}  // namespace drovi::files
