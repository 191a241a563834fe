/*
 * One table ties each question status to its stored text and its display text, and the lookups in
 * both directions walk that same table, so the two directions can't disagree. A question's sphere
 * is read from the front of its free-text category and counts only when it is a known sphere id.
 */
#include "drovi/records/question.h"

#include "drovi/platform/text.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

struct StatusText {
  QuestionStatus status;
  std::string_view raw;
  std::string_view label;
};

constexpr StatusText kStatusTexts[] = {
    {QuestionStatus::Open, "open", "Open"},
    {QuestionStatus::Yes, "yes", "Resolved YES"},
    {QuestionStatus::No, "no", "Resolved NO"},
    {QuestionStatus::Void, "void", "Voided"},
};

const StatusText& entry(QuestionStatus status) {
  for (const StatusText& e : kStatusTexts) {
    if (e.status == status) return e;
  }
  // A value outside the enum, which a cast can produce, reads as open.
  return kStatusTexts[0];
}

}  // namespace

std::string_view toText(QuestionStatus status) { return entry(status).raw; }

std::string_view label(QuestionStatus status) { return entry(status).label; }

std::optional<QuestionStatus> questionStatusFromText(std::string_view text) {
  for (const StatusText& e : kStatusTexts) {
    if (e.raw == text) return e.status;
  }
  return std::nullopt;
}

std::optional<std::string> Question::sphere() const {
  constexpr std::string_view kSeparator = " \xC2\xB7 ";  // space, U+00B7, space
  std::string_view first = category;
  // Without a separator the whole category is the candidate.
  if (const auto at = first.find(kSeparator); at != std::string_view::npos) first = first.substr(0, at);
  first = text::trimmedSpacesAndTabs(first);
  if (first.empty()) return std::nullopt;
  for (const Sphere& s : Spheres::all()) {
    if (s.id == first) return s.id;
  }
  return std::nullopt;
}

}  // namespace drovi
