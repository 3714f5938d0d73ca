// Helpers shared by the test programs: temporary folders, the shared fixture folder and running
// the real executable.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ravelind::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("ravelind-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Permission bits of a file or folder (following links); 0 when it cannot be queried.
inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

inline std::filesystem::path sourceDir() { return RAVELIND_SOURCE_DIR; }

// shared/ beside the project, when this clone sits in its workplace; tests skip without it.
inline std::optional<std::filesystem::path> sharedDir() {
  auto path = sourceDir().parent_path() / "shared";
  if (std::filesystem::is_directory(path)) return path;
  return std::nullopt;
}

struct ProgramResult {
  int status = -1;
  std::string out;
  std::string err;
};

// %XX sequences decoded as any other reader of an address or a trash entry would, written apart
// from the program's own decoder so that a fault shared by its encoder and decoder still shows.
inline std::string percentDecodedApart(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

// Runs ravelind-sync with the arguments; `environment` entries are "NAME=value" prefixes.
inline ProgramResult runProgram(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment = {}, const std::string& input = {}) {
  const char* program = std::getenv("RAVELIND_SYNC");
  std::string executable = program != nullptr ? program : std::string(RAVELIND_BINARY_DIR) + "/ravelind-sync";
  TempDir scratch;
  writeFile(scratch.path() / "in", input);
  std::string command = "env";
  for (const auto& assignment : environment) command += " " + shellQuote(assignment);
  command += " " + shellQuote(executable);
  for (const auto& argument : arguments) command += " " + shellQuote(argument);
  command += " <" + shellQuote((scratch.path() / "in").string()) + " >" +
             shellQuote((scratch.path() / "out").string()) + " 2>" + shellQuote((scratch.path() / "err").string());
  int raw = std::system(command.c_str());
  ProgramResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readFile(scratch.path() / "out");
  result.err = readFile(scratch.path() / "err");
  return result;
}

}  // namespace ravelind::testing
