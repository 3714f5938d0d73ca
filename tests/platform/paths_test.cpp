/*
 * Checks how the home, data and harness folders are derived from environment variables, with the
 * defaults that apply when a variable is unset or empty. Each test pins the variables it depends
 * on with scoped guards, which put the previous values back on destruction, so no test depends on
 * what another one set.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace ravelind {
namespace {

// Sets or clears a variable for one scope and restores the previous value.
class ScopedEnv {
 public:
  // Without a value the variable is removed, while "" sets it to an empty string; the tests need
  // both states.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv or unsetenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, DataFolderFollowsXdgDataHome) {
  ScopedEnv home("HOME", "/home/someone");
  struct Case {
    std::optional<std::string> xdg;
    const char* expected;
  } cases[] = {
      {std::nullopt, "/home/someone/.local/share/Ravelind"},
      {"", "/home/someone/.local/share/Ravelind"},
      {"relative/data", "/home/someone/.local/share/Ravelind"},  // invalid by the XDG rules
      {"/data", "/data/Ravelind"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(paths::dataDirectory(), c.expected) << c.xdg.value_or("(unset)");
  }
  EXPECT_EQ(paths::homeDirectory(), "/home/someone");
}

TEST(Paths, HarnessHomes) {
  {
    // One variable is unset and the other empty, and both must lead to the default under the given
    // home.
    ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
    ScopedEnv codex("CODEX_HOME", "");
    EXPECT_EQ(paths::claudeHome("/h"), "/h/.claude");
    EXPECT_EQ(paths::codexHome("/h"), "/h/.codex");
  }
  ScopedEnv claude("CLAUDE_CONFIG_DIR", "/etc/claude-config");
  ScopedEnv codex("CODEX_HOME", "/srv/codex");
  EXPECT_EQ(paths::claudeHome("/h"), "/etc/claude-config");
  EXPECT_EQ(paths::codexHome("/h"), "/srv/codex");
}

TEST(Paths, HomeFromPasswordEntryWhenUnset) {
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_FALSE(paths::homeDirectory().empty());
}

}  // namespace
}  // namespace ravelind
