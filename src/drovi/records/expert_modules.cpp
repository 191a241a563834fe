// The catalogue of the ten expert modules, read from its compiled-in text.
#include "drovi/records/expert_modules.h"

#include <stdexcept>
#include <string>

#include "drovi/embedded/records_data.h"

namespace drovi::Modules {

namespace {

// A fault in the compiled-in catalogue text: the program cannot run without it.
[[noreturn]] void badCatalogue(std::size_t lineNumber, std::string_view problem) {
  throw std::logic_error("data/expert_modules.txt line " + std::to_string(lineNumber) + ": " + std::string(problem));
}

// A field's text as written after "name: "; one in double quotes keeps the spaces at its ends
// (the keyword " ai ").
std::string fieldText(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return std::string(text);
}

// Reads the catalogue text (data/expert_modules.txt, its first lines say the form).
std::vector<ExpertModule> parse(std::string_view text) {
  std::vector<ExpertModule> modules;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t colon = line.find(": ");
    const std::string_view field = colon == std::string_view::npos ? line : line.substr(0, colon);
    const std::string value = colon == std::string_view::npos ? std::string() : fieldText(line.substr(colon + 2));
    if (field == "module") {
      if (value.empty()) badCatalogue(lineNumber, "a module without an id");
      modules.push_back(ExpertModule{.id = value});
      continue;
    }
    if (modules.empty()) badCatalogue(lineNumber, "a field before the first module");
    ExpertModule& module = modules.back();
    const bool flag = colon == std::string_view::npos;
    if (flag && field == "cross-cutting") {
      module.crossCutting = true;
    } else if (flag && field == "canon") {
      module.canon = true;
    } else if (flag || value.empty()) {
      badCatalogue(lineNumber, "\"" + std::string(line) + "\" is no field of a module");
    } else if (field == "title") {
      module.title = value;
    } else if (field == "charter") {
      module.charter = value;
    } else if (field == "topic") {
      module.topics.push_back(value);
    } else if (field == "principle") {
      module.principles.push_back(value);
    } else if (field == "keyword") {
      module.keywords.push_back(value);
    } else if (field == "proxy") {
      const std::size_t bar = value.find('|');
      if (bar == std::string::npos) badCatalogue(lineNumber, "a proxy is SYMBOL|name");
      module.proxies.push_back({value.substr(0, bar), value.substr(bar + 1)});
    } else {
      badCatalogue(lineNumber, "\"" + std::string(field) + "\" is no field of a module");
    }
  }
  return modules;
}

}  // namespace

const std::vector<ExpertModule>& all() {
  static const std::vector<ExpertModule> modules = parse(embedded::data_expert_modules());
  return modules;
}

const ExpertModule* module(std::string_view id) {
  for (const ExpertModule& candidate : all()) {
    if (candidate.id == id) return &candidate;
  }
  return nullptr;
}

}  // namespace drovi::Modules
