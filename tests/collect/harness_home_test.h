// A collector test whose home is a temporary folder: Claude Code's and Codex's folders and the data
// folder are pointed into it for the test's length, so no test reads or writes the real ones.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "model/device_mirror.h"
#include "support/test_support.h"

namespace ravelind::testing {

class HarnessHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CLAUDE_CONFIG_DIR", (home() / ".claude").c_str(), 1);
    setenv("CODEX_HOME", (home() / ".codex").c_str(), 1);
    setenv("XDG_DATA_HOME", (home() / "data").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("CLAUDE_CONFIG_DIR");
    unsetenv("CODEX_HOME");
    unsetenv("XDG_DATA_HOME");
  }
  const std::filesystem::path& home() const { return home_.path(); }
  static void append(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << bytes;
  }
  // Everything of a mirror that comes from the logs (the device sample differs between runs).
  static std::string harnessData(DeviceMirror mirror) {
    mirror.device = Device{};
    mirror.generatedAt = Date{};
    return encodeMirror(mirror);
  }

 private:
  TempDir home_;
};

}  // namespace ravelind::testing
