#include "frontends/companion_runtime.h"

#include <array>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "cloud/installation_identity.h"
#include "collect/local_harness_collector.h"
#include "frontends/cloud_commands.h"
#include "frontends/diagnostic_lines.h"
#include "frontends/line_text.h"
#include "frontends/local_commands.h"
#include "frontends/transfer_commands.h"
#include "model/fleet_error.h"
#include "platform/console.h"
#include "platform/error.h"
#include "platform/paths.h"

namespace ravelind::CompanionRuntime {
namespace {

constexpr std::array<std::string_view, 5> kImportFormats{"markdown", "jsonl", "codex", "claude", "openCode"};

// Count rules checked before the handler runs; "collect" and "pair" check theirs later.
void checkCountBeforeHandler(const std::vector<std::string>& arguments) {
  const std::string& command = arguments.front();
  if (command == "import-session") {
    bool knownFormat = false;
    if (arguments.size() == 4) {
      for (std::string_view format : kImportFormats) knownFormat = knownFormat || arguments[1] == format;
    }
    if (!knownFormat) {
      throw FleetError::configuration(
          "Usage: ravelind-sync import-session <codex|claude|openCode> <conversation.jsonl> <project-folder>");
    }
  } else if (command == "backup-session" && arguments.size() != 3) {
    throw FleetError::configuration("Usage: ravelind-sync backup-session <session-path> <backup-folder>");
  } else if (command == "trash-session" && arguments.size() != 2) {
    throw FleetError::configuration("Usage: ravelind-sync trash-session <session-path>");
  }
}

using Handler = void (*)(CommandContext&);

struct Route {
  std::string_view command;
  Handler handler;
};

// Compared in this order; a name found here runs its handler, any other goes to the cloud group.
constexpr std::array<Route, 7> kRoutes{{
    {"import-session", runImportSession},
    {"backup-session", runBackupSession},
    {"trash-session", runTrashSession},
    {"claude-status", runClaudeStatus},
    {"summary", runSummary},
    {"collect", runCollect},
    {"cloud-check", runCloudCheck},
}};

// The preparation every command shares: one local collector for the user's home, whose
// diagnostics (a file it could not read, a damaged usage history saved aside) go to standard
// error, each cause once for the whole process.
void prepare(CommandContext& context) {
  static DiagnosticLines diagnostics;
  context.collector =
      std::make_shared<LocalHarnessCollector>([] { return installationIdentifier(); }, paths::homeDirectory());
  context.collector->setDiagnostics(diagnostics.sink());
}

void dispatch(CommandContext& context) {
  context.checkCancelled();
  prepare(context);
  const std::string& command = context.arguments.front();
  for (const Route& route : kRoutes) {
    if (command == route.command) {
      checkCountBeforeHandler(context.arguments);
      route.handler(context);
      return;
    }
  }
  runCloudGroup(context);
}

int fail(const CommandContext& context, const std::string& domain, std::int64_t code, const std::string& description) {
  if (context.reporter) {
    context.reporter(description);
  } else {
    console::writeError(lineText(domain) + " [" + std::to_string(code) + "]: " + lineText(description) + "\n");
  }
  return 1;
}

// Keeps a collector until the process exits. Held from a global and never freed: the exit reclaims
// it, and leak checkers still see it reachable.
void leaveToExit(std::shared_ptr<LocalHarnessCollector> collector) noexcept {
  static auto* const kept = new std::vector<std::shared_ptr<LocalHarnessCollector>>;
  try {
    kept->push_back(std::move(collector));
  } catch (const std::bad_alloc&) {
    // Freed here after all.
  }
}

int run(CommandContext& context) {
  try {
    dispatch(context);
    return 0;
  } catch (const Cancelled&) {
    return 0;
  } catch (const Error& error) {
    return fail(context, error.domain(), error.code(), error.description());
  } catch (const std::system_error& error) {
    return fail(context, error.code().category().name(), error.code().value(), error.what());
  } catch (const std::bad_alloc&) {
    return fail(context, "RavelindCollector.InternalError", 0, "Out of memory.");
  } catch (const std::exception& error) {
    return fail(context, "RavelindCollector.InternalError", 0, error.what());
  }
}

}  // namespace

int execute(std::vector<std::string> arguments, Reporter reporter, std::stop_token stop, CollectorAtEnd end,
            MainThreadRunner mainThread) {
  if (arguments.empty()) arguments.emplace_back("summary");
  CommandContext context{std::move(arguments), std::move(reporter), std::move(stop), {}, std::move(mainThread)};
  int status = run(context);
  if (end == CollectorAtEnd::leftToExit && context.collector) leaveToExit(std::move(context.collector));
  return status;
}

}  // namespace ravelind::CompanionRuntime
