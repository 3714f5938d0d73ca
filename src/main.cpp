// Mode choice only: the command-line tool, or the tray app when no command was given.
//
// The tray app lives in a program of its own beside this one, which this process becomes in app
// mode: linking Qt here would make every command-line start pay for loading it.
#include <cstdio>

#include "frontends/program_entry.h"

#ifdef RAVELIND_APP_PROGRAM
#include "platform/error.h"
#include "platform/sibling_program.h"

namespace {

int becomeApp(int /*argc*/, char** argv) {
  try {
    ravelind::replaceWithSiblingProgram(RAVELIND_APP_PROGRAM, argv);
  } catch (const ravelind::Error& error) {
    std::fprintf(stderr, "%s [%lld]: %s\n", error.domain().c_str(), static_cast<long long>(error.code()),
                 error.description().c_str());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) { return ravelind::programEntry(argc, argv, becomeApp); }
#else
int main(int argc, char** argv) { return ravelind::programEntry(argc, argv); }
#endif
