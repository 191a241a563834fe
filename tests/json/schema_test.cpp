#include "drovi/json/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drovi {
namespace {

struct SchemaCase {
  const char* name;
  JSONValue schema;
  const char* text;
};

TEST(SchemaTest, BuildersGiveExactlyTheirMembers) {
  const std::vector<SchemaCase> cases = {
      {"string", Schema::string("a name"), R"({"description":"a name","type":"string"})"},
      {"string without description", Schema::string(""), R"({"type":"string"})"},
      {"string options in given order", Schema::string("pick", {"yes", "no", "maybe"}),
       R"({"description":"pick","enum":["yes","no","maybe"],"type":"string"})"},
      {"empty description and empty options", Schema::string("", std::vector<std::string>{}),
       R"({"enum":[],"type":"string"})"},
      {"number", Schema::number("p"), R"({"description":"p","type":"number"})"},
      {"integer", Schema::integer(""), R"({"type":"integer"})"},
      {"boolean", Schema::boolean("b"), R"({"description":"b","type":"boolean"})"},
      {"array", Schema::array(Schema::number(""), "list"),
       R"({"description":"list","items":{"type":"number"},"type":"array"})"},
      {"empty object", Schema::object({}),
       R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})"},
      {"object requires every key in sorted order",
       Schema::object({{"zeta", Schema::number("")},
                       {"Alpha", Schema::boolean("")},
                       {"alpha", Schema::array(Schema::string(""), "")}}),
       R"({"additionalProperties":false,"properties":{"Alpha":{"type":"boolean"},)"
       R"("alpha":{"items":{"type":"string"},"type":"array"},"zeta":{"type":"number"}},)"
       R"("required":["Alpha","alpha","zeta"],"type":"object"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.schema.text(), c.text) << c.name;
}

}  // namespace
}  // namespace drovi
