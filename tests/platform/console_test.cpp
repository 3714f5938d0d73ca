// A token pasted into a terminal must not be echoed, and the terminal must be left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/console.h"

namespace ravelind {
namespace {

bool echoes(int fd) {
  termios settings{};
  EXPECT_EQ(::tcgetattr(fd, &settings), 0);
  return (settings.c_lflag & ECHO) != 0;
}

TEST(InputEchoOff, HidesTypingOnATerminalInputAndRestoresIt) {
  int primary = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(primary, 0);
  ASSERT_EQ(::grantpt(primary), 0);
  ASSERT_EQ(::unlockpt(primary), 0);
  int terminal = ::open(::ptsname(primary), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  int savedInput = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(terminal, STDIN_FILENO), STDIN_FILENO);
  ASSERT_TRUE(echoes(STDIN_FILENO)) << "a new terminal echoes";
  {
    console::InputEchoOff hidden;
    EXPECT_FALSE(echoes(STDIN_FILENO));
  }
  EXPECT_TRUE(echoes(STDIN_FILENO));
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ::close(terminal);
  ::close(primary);

  // Not a terminal: nothing to do, nothing fails.
  console::InputEchoOff nothing;
}

}  // namespace
}  // namespace ravelind
