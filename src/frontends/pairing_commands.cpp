/*
 * Runs both pairing commands on the caller's broker; each prints its closing line only after the
 * broker step returned without throwing.
 */
#include "frontends/pairing_commands.h"

#include <stop_token>
#include <string>

#include "frontends/terminal_qr.h"
#include "platform/console.h"
#include "platform/stop_signals.h"

namespace ravelind {

void runPair(CommandContext& context, CloudPairingBroker& broker) {
  (void)broker.claimPairingCode(context.arguments.at(1));
  context.printLine(kPairedStartRunLine);
}

void runPairingCode(CommandContext& context, CloudPairingBroker& broker, std::chrono::milliseconds pollInterval) {
  // One stop for the wait: the runtime's own cancellation, or a signal from the user.
  std::stop_source stop;
  // If the context is already stopped, the callback runs during this construction. It refers to
  // stop, so it is declared later and destroyed earlier.
  std::stop_callback forward(context.stop, [&stop] { stop.request_stop(); });
  StopOnTerminationSignals signals(stop);
  const bool drawQr = console::outputIsTerminal();
  (void)waitForPhone(
      broker,
      [&](const PairingToken& token) {
        std::string text = token.code + "\n" + token.payload + "\n" + kWaitingForPhoneLine + "\n";
        if (drawQr) text += terminalQrText(token.payload);
        // The reference to text stays valid because runOnMain returns only after the job ran; a
        // failed write is rethrown here.
        context.runOnMain([&text] { console::writeOutput(text); });
      },
      stop.get_token(), pollInterval);
  context.printLine(kPairedLine);
}

}  // namespace ravelind
