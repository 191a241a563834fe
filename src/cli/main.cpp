// drovi-cli: the command-line program. Start-up and dispatch live here; the commands in
// their own files.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "usage.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  (void)argc;
  (void)argv;
  std::printf("%s\n", drovi::cli::usageText().c_str());
  return 0;
}
