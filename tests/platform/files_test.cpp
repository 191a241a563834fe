#include "drovi/platform/files.h"

#include "support/env_guard.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace drovi::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "drovi-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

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
  EXPECT_FALSE(homeFolder().empty());
}

TEST_F(FilesTest, ExpandsOnlyALeadingTilde) {
  test::EnvGuard env;
  env.set("HOME", "/home/tester");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"~", "/home/tester"},          {"~/", "/home/tester/"},
      {"~/a/b", "/home/tester/a/b"},  {"~other/a", "~other/a"},
      {"/x/~/y", "/x/~/y"},           {"", ""},
      {"a~", "a~"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in), c.out) << c.in;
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
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  writeAtomically(file, big);
  EXPECT_EQ(readFile(file), big);
  writeAtomically(file, "");
  EXPECT_EQ(readFile(file), "");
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
  std::ofstream(inside) << "y";
  EXPECT_THROW(writeAtomically(folder, "data"), fs::filesystem_error);

  EXPECT_EQ(readFile(plain), "keep");
  EXPECT_EQ(entries(), 2u);  // "plain" and "folder" only
  EXPECT_THROW(writeAtomically(dir_ / "missing" / "f", "x"), fs::filesystem_error);
}

TEST_F(FilesTest, ReadFileFailuresNameThePath) {
  try {
    readFile(dir_ / "absent");
    FAIL() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("absent"), std::string::npos);
  }
  EXPECT_THROW(readFile(dir_), fs::filesystem_error);
}

TEST_F(FilesTest, ExecutableFilesAreRegularFilesThisProcessMayRun) {
  const fs::path tool = dir_ / "tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  const fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "text";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);  // searchable, so "executable" to access(), but no file
  fs::create_symlink(tool, dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  struct Case {
    fs::path path;
    bool executable;
  };
  const Case cases[] = {{tool, true},           {plain, false},           {folder, false},
                        {dir_ / "link", true},  {dir_ / "dangling", false}, {dir_ / "absent", false}};
  for (const Case& c : cases) EXPECT_EQ(isExecutableFile(c.path), c.executable) << c.path;
}

TEST_F(FilesTest, ModificationTimeIsTheItemsOwnWithItsFraction) {
  const fs::path file = dir_ / "file";
  std::ofstream(file) << "x";
  const struct timespec fileTimes[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fileTimes, 0), 0);
  const fs::path link = dir_ / "link";
  fs::create_symlink(file, link);
  const struct timespec linkTimes[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), linkTimes, AT_SYMLINK_NOFOLLOW), 0);

  EXPECT_EQ(modificationTime(file), 1'700'000'000.25);
  EXPECT_EQ(modificationTime(link), 1'600'000'000.0);  // the link's own, not its target's
  EXPECT_EQ(modificationTime(dir_ / "absent"), std::nullopt);
}

}  // namespace
}  // namespace drovi::files
