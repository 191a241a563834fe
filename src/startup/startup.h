#pragma once
// What the programs (drovi-cli, drovi-dashboard, drovi-settings) share at start-up: the run
// around main's work (line-buffered output, SIGPIPE ignored, the exit status of a failure), the
// choice of the database from "--db", the opening of the engine with its log printed (or of the
// database alone), and the lines and failures they write.
//
// Everything written to standard output or standard error goes through these functions and
// leaves without control characters and bidirectional controls (outside_text::forTerminal: C0
// but line feed, DEL and C1 dropped, so a CR LF line end is written as a line feed, a tab as a
// blank, ill-formed UTF-8 as U+FFFD; U+061C, U+200E, U+200F, U+202A to U+202E and U+2066 to
// U+2069 dropped), since lines, log lines and error texts carry outside text whose escape
// sequences would act on the terminal and whose bidirectional controls would turn a line
// around. A text from outside put on one line of a report goes through outside_text::inOneLine
// first, so that its line feeds do not split the line.
//
// Thread safety: printLine and printLogLine may be called from any thread; each call writes
// one whole line. fail and usageError are for the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace drovi {
class Engine;
class Store;
}  // namespace drovi

namespace drovi::startup {

// Thrown by fail() and usageError() after their message is written; runMain catches it and
// ends the process with `status` once the engine has been released. Deliberately not a
// std::exception, so that no error handling on the way can swallow it.
struct ExitRequest {
  int status = 1;
};

// Writes `message` and a line feed to standard error and ends the process with status 1
// (by throwing ExitRequest up to runMain). Never returns. A message that begins with "Failed:"
// is one failure's line: it is written on one line (outside_text::inOneLine), whatever line
// feeds the error text it quotes holds; any other message (a problem and the usage line below
// it) is written as it is.
[[noreturn]] void fail(std::string_view message);

// Writes `message` and a line feed to standard error, and the program goes on: a word of
// the command line that names nothing, where the command still does its work.
void warn(std::string_view message);

// Writes `problem` (when not empty) and `usage` to standard error and ends the process with
// status 2 (by throwing ExitRequest): the words given are not a command line the program
// reads. Never returns.
[[noreturn]] void usageError(std::string_view problem, std::string_view usage);

// Writes `line` and a line feed to standard output in one write, so that lines printed from
// several threads never mix within a line. A write that fails (a reader that went away) does
// not stop the program: it is noted for outputFailure().
void printLine(std::string_view line);

// The description of the first failed write to standard output ("Broken pipe"), or none
// when every line so far was written. Flushes standard output first.
std::optional<std::string> outputFailure();

// The log handler installed on the engine: "  · " followed by the line on one line
// (outside_text::inOneLine).
void printLogLine(const std::string& line);

// Runs `work` (which returns the exit status) with standard output line-buffered and
// SIGPIPE ignored (a write to a reader that went away fails instead of ending the process),
// and a wait of some seconds for another process's lock on the database said on standard error
// ("  · Waiting for the database: another process is writing to it", setLockWaitNotice).
// An ExitRequest gives its status; any other exception prints "Failed: " and its text on
// standard error, on one line (outside_text::inOneLine), status 1; a failed write to standard
// output turns a status 0 into 1 with "Failed: standard output could not be written (REASON)".
int runMain(const std::function<int()>& work);

// The database path: the word after the first "--db" that has one, and both words then leave
// `words`; else `defaultPath` (Store::defaultPath(), which a program works out first and
// always, since it also moves a legacy database into place). A "--db" without a word after
// it stays among the words. `given` tells whether "--db" named it.
struct DatabaseChoice {
  std::string path;
  bool given = false;
};
DatabaseChoice takeDatabasePath(std::vector<std::string>& words, std::string defaultPath);

// Fails with "Failed: Cannot open the database at PATH: there is no folder FOLDER" (status 1) when
// `path` lies in a folder that does not exist: a mistyped folder would otherwise be created
// with a new, empty database in it.
void requireFolder(const std::string& path);

// The engine on `path` with the expert modules' rule base among its start-up steps
// (ruleBaseSteps(), modules/rule_base.h) and printLogLine as its log handler. Fails (status
// 1) with "Failed: " and the text of a damaged database, or "Failed: Cannot open the database
// at PATH: " and the error when the file cannot be opened or written (SQLiteError, a file
// system error); any other error passes through to runMain.
std::unique_ptr<Engine> openEngine(const std::string& path);

// The database on `path`, opened and migrated, and nothing else: no engine, so no seeding, no
// preparation and no log lines. Fails as openEngine does.
std::unique_ptr<Store> openDatabase(const std::string& path);

// The failure line of a server that cannot listen on `port`: "Failed: port N is in use (the
// system's words); " followed by `freePortHint` when another program holds the port, else
// "Failed: cannot listen on port N (the system's words)".
std::string listenFailure(const std::system_error& error, std::uint16_t port, std::string_view freePortHint);

}  // namespace drovi::startup
