// command_bench: the real executable's peak resident memory and CPU time on a generated home
// folder, with one phone paired through an embedded record store in a temporary folder. The phone
// side is this program: it creates a pairing code, `ravelind-sync pair` claims it, and after each
// command it opens the published mirror with its key to check what arrived.
//
//   command_bench --program PATH --home DIR [--run-seconds N] [--trace]
//
// Prints one row per command: `collect FILE`, `sync`, and `run` stopped with SIGINT after N
// seconds (default 50: the first cycle and then one every 15 s).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/cloudkit_transport.h"
#include "cloud/embedded_record_store.h"
#include "cloud/mirror_publisher.h"
#include "cloud/mirror_sealing.h"
#include "cloud/pairing_broker.h"
#include "compress/lzfse.h"

extern char** environ;

using namespace ravelind;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;
  double peakMiB = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};

// Runs the program with `arguments`; after `stopAfter` seconds (0: never) sends SIGINT.
bool trace = false;  // --trace: the resident size of `run` every second, on standard error

Outcome runCommand(const std::string& program, const std::vector<std::string>& arguments, int stopAfter = 0) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  auto started = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, raw.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (stopAfter > 0) {
    for (int tenth = 0; tenth < stopAfter * 10; ++tenth) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (trace && tenth % 10 == 9) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line, rss;
        while (std::getline(status, line)) {
          if (line.rfind("VmRSS:", 0) == 0 || line.rfind("VmHWM:", 0) == 0) rss += line + "  ";
        }
        std::fprintf(stderr, "%3d s  %s\n", tenth / 10 + 1, rss.c_str());
      }
    }
    ::kill(pid, SIGINT);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  outcome.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  outcome.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return outcome;
}

// The number of sessions in the phone's mirror record, opened with its key (-1: none there).
long openSessionsOnPhone(CloudKitTransport& cloud, CloudPairingBroker& phone) {
  std::vector<PairedMirrorKey> keys = phone.peers();
  if (keys.empty()) return -1;
  std::optional<Record> record = cloud.fetchRecord(mirrorRecordName(keys.front()));
  if (!record || record->get<FileAttachment>("payload") == nullptr) return -1;
  std::vector<std::uint8_t> payload =
      openMirror(*record->get<FileAttachment>("payload")->bytes(), keys.front().key.span(), keys.front().deviceID);
  if (payload.size() > 4 && payload[0] == 'R') payload = lzfseDecode(std::span(payload).subspan(4));
  DeviceMirror mirror =
      decodeJson<DeviceMirror>(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  return static_cast<long>(mirror.sessions.size());
}

// The same in a child process: a program started later inherits its starter's peak resident size
// (the kernel keeps the larger of the two across exec), so this process must stay small, and a
// decoded mirror is a hundred megabytes.
long sessionsOnPhone(CloudKitTransport& cloud, CloudPairingBroker& phone) {
  int channel[2];
  if (::pipe(channel) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    long count = -1;
    try {
      count = openSessionsOnPhone(cloud, phone);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "opening the mirror: %s\n", error.what());
    }
    (void)!::write(channel[1], &count, sizeof count);
    ::_exit(0);
  }
  ::close(channel[1]);
  long count = -1;
  if (child < 0 || ::read(channel[0], &count, sizeof count) != sizeof count) count = -1;
  ::close(channel[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  return count;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: command_bench --program PATH --home DIR [--run-seconds N] [--trace]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  fs::path home;
  int runSeconds = 50;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--program")
      program = fs::absolute(value());
    else if (arg == "--home")
      home = fs::absolute(value());
    else if (arg == "--run-seconds")
      runSeconds = std::max(1, std::stoi(value()));
    else if (arg == "--trace")
      trace = true;
    else
      usage();
  }
  if (program.empty() || home.empty()) usage();
  fs::path scratch = fs::temp_directory_path() / ("ravelind-command-bench-" + std::to_string(::getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  fs::path store = scratch / "records.sqlite3";
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  ::unsetenv("CODEX_HOME");
  ::setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  ::setenv("RAVELIND_CLOUDKIT_ENABLED", "1", 1);
  ::setenv("RAVELIND_RECORD_STORE", store.c_str(), 1);
  ::setenv("RAVELIND_SECRET_STORE", "file", 1);

  CloudKitTransport cloud([&] { return std::make_unique<EmbeddedRecordStore>(store); }, [] { return true; });
  CloudPairingBroker phone(cloud);
  phone.configurePairing(cloud.userRecordName(), std::nullopt);
  PairingToken token = phone.createPairingCode(kThisComputerPlatform);
  if (runCommand(program, {"pair", token.code}).status != 0) {
    std::fprintf(stderr, "pairing failed\n");
    return 1;
  }
  (void)phone.pollPairings();

  std::printf("| command | status | peak MiB | CPU s | wall s | sessions on the phone |\n");
  std::printf("|---------|--------|----------|-------|--------|-----------------------|\n");
  auto row = [&](const char* name, const Outcome& o) {
    std::printf("| %-20s | %d | %8.0f | %5.2f | %6.1f | %ld |\n", name, o.status, o.peakMiB, o.cpuSeconds,
                o.wallSeconds, sessionsOnPhone(cloud, phone));
    std::fflush(stdout);
  };
  row("collect FILE", runCommand(program, {"collect", (scratch / "mirror.json").string()}));
  row("sync", runCommand(program, {"sync"}));
  std::string runName = "run, " + std::to_string(runSeconds) + " s";
  row(runName.c_str(), runCommand(program, {"run"}, runSeconds));
  fs::remove_all(scratch);
  return 0;
}
