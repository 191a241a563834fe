// The starter questions end to end: added once at the first start, and again with force by
// starter-questions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace drovi {
namespace {

using test::CliResult;

// Splits at each newline. A closing newline adds no empty last entry, but a blank line inside the
// text does give one: "a\n\nb\n" becomes "a", "", "b". Empty text gives an empty vector.
std::vector<std::string> starterLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos, so the count is huge and substr cuts it to
    // the rest of the text.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

using test::occurrences;

class FindingAidCommands : public test::CliSandbox {};

TEST_F(FindingAidCommands, StarterQuestionsComeOnceAndTheCommandAddsBackDeletedOnes) {
  const CliResult first = runOnDb({"stats"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(occurrences(first.out, "  · Starter questions: 15 added across shared uncertainties\n"), 1);
  const CliResult second = runOnDb({"stats"});
  EXPECT_EQ(occurrences(second.out, "Starter questions:"), 0);
  {
    // The block destroys this store before the next command runs on the same database.
    Store store(dbPath());
    EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM question WHERE origin = 'starter'"), 15);
    EXPECT_EQ(
        store.db().scalarInt("SELECT count(*) FROM question WHERE external_id = 'trilateral-summit' AND category = "
                             "'geopolitics \u00b7 power \u00b7 conflict' AND status = 'open'"),
        1);
  }

  CliResult listed = runOnDb({"starter-questions"});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  std::vector<std::string> lines = starterLines(listed.out);
  // Matches a whole line, and the question lines below are counted from it.
  auto own = std::find(lines.begin(), lines.end(), "  0 added");
  ASSERT_NE(own, lines.end()) << listed.out;
  // The count line plus fifteen questions make 16. ASSERT stops the test here, since own + 15
  // would otherwise be read past the end.
  ASSERT_GE(lines.end() - own, 16);
  EXPECT_EQ(*(own + 1),
            "  2027-01-31  geopolitics+power+conflict  Will the heads of state of China, the United States and Russia "
            "meet in person, all three together, before 31 January 2027?");
  EXPECT_EQ(*(own + 15),
            "  2027-09-01  politics+power+society  Will Haiti hold the first round of a presidential election before 1 "
            "September 2027?");

  {
    Store store(dbPath());
    // Leaves 14 of the 15 starters, so the next run has exactly one to add.
    store.db().execute("DELETE FROM question WHERE external_id = 'spr-release'");
  }
  listed = runOnDb({"starter-questions"});
  EXPECT_NE(listed.out.find("\n  1 added\n"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace drovi
