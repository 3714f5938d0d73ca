// The tray app's program, started by ravelind-sync in app mode. Given a command it behaves like
// ravelind-sync itself, so it never strands a user who runs it directly.
#include "app/collector_app.h"
#include "frontends/program_entry.h"

int main(int argc, char** argv) { return ravelind::programEntry(argc, argv, ravelind::runCollectorApp); }
