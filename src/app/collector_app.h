// The tray app: what the program runs when it is started without a command.
//
// Makes the QApplication, the model (which starts pairing at once), the window and the tray icon
// with its menu, and runs the event loop until Quit. Where the desktop offers a system tray,
// closing the window keeps the app running in the tray; where it offers none, the window is the
// only way in, so closing it quits. Each change of the window's step and each sync message is also
// written as one line on standard output (a log for whoever started the app from a terminal).
//
// Returns the process exit status. Needs a display; Qt ends the process when it has none.
#pragma once

namespace ravelind {

int runCollectorApp(int argc, char** argv);

}  // namespace ravelind
