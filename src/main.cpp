// Mode choice only: the command-line tool, or the tray app when no command was given.
#include "frontends/program_entry.h"

int main(int argc, char** argv) { return ravelind::programEntry(argc, argv); }
