#pragma once
// "questions.json" in the root of the exchange folder: the open questions the fleet may
// report X mood on (harvest files' "mood" lists), with each one's search phrases and what a
// YES means. Written at the end of every crowd-mood refresh that runs.
//
// Thread safety: may be called from any thread; the file is replaced in one step, so readers
// never see half of it.

namespace drovi {

class Engine;

// Writes the file: pretty JSON with "note", "questions" (the first 40 open questions, each
// with "id", "text", "search", "yes_means" and "deadline" when it has one) and "written"
// (the time in UTC, whole seconds). Nothing when the exchange folder does not exist; an
// unchanged text leaves the file untouched; a failed write is dropped. Never throws.
void writeOpenQuestions(Engine& engine);

}  // namespace drovi
