#include "drovi/json/user_defaults.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "drovi/json/json_value.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

using test::readText;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(UserDefaults, AFlagIsFalseUntilSetAndThenHoldsForTheNextReader) {
  test::TempDir dir;
  const fs::path file = dir.path() / "config" / "drovi" / "defaults.json";
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.boolValue("drovi.grok.xRefused"));

  defaults.setBool("drovi.grok.xRefused", true);
  EXPECT_TRUE(defaults.boolValue("drovi.grok.xRefused"));
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_TRUE(UserDefaults(file).boolValue("drovi.grok.xRefused"));
  EXPECT_FALSE(UserDefaults(file).boolValue("other.flag"));

  defaults.setBool("drovi.grok.xRefused", false);
  EXPECT_FALSE(UserDefaults(file).boolValue("drovi.grok.xRefused"));
}

TEST(UserDefaults, WritingKeepsTheOtherMembers) {
  test::TempDir dir;
  const fs::path file = dir.file("defaults.json");
  std::ofstream(file) << R"({"keep": [1, "two"], "flag": true, "name": "x"})";
  UserDefaults defaults(file);
  defaults.setBool("new.flag", true);
  const JSONValue stored = JSONValue::parse(readText(file));
  EXPECT_EQ(stored, JSONValue::object(
                        {{"keep", JSONValue::array({1, "two"})}, {"flag", true}, {"name", "x"}, {"new.flag", true}}));
}

TEST(UserDefaults, AFileThatIsNotAnObjectReadsFalseAndIsNeverOverwritten) {
  const char* contents[] = {"not json at all", "[true]", R"({"drovi.grok.xRefused": "yes")", ""};
  for (const char* content : contents) {
    SCOPED_TRACE(content);
    test::TempDir dir;
    const fs::path file = dir.file("defaults.json");
    std::ofstream(file) << content;
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.boolValue("drovi.grok.xRefused"));
    EXPECT_THROW(defaults.setBool("drovi.grok.xRefused", true), std::runtime_error);
    EXPECT_EQ(readText(file), content);
  }
}

TEST(UserDefaults, AMemberOfAnotherKindReadsFalse) {
  test::TempDir dir;
  const fs::path file = dir.file("defaults.json");
  std::ofstream(file) << R"({"a": "true", "b": 1, "c": null, "d": true})";
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.boolValue("a"));
  EXPECT_FALSE(defaults.boolValue("b"));
  EXPECT_FALSE(defaults.boolValue("c"));
  EXPECT_TRUE(defaults.boolValue("d"));
}

}  // namespace
}  // namespace drovi
