// The terminal QR code: the modules are libqrencode's own, framed by the quiet zone, and the half
// blocks draw light modules as ink, two rows per line.
#include <gtest/gtest.h>

#include <qrencode.h>

#include "frontends/terminal_qr.h"

namespace ravelind {
namespace {

TEST(TerminalQr, ModulesAreLibqrencodesAtLevelMInsideTheQuietZone) {
  const std::string payload = "ravelind://pair?v=1&code=ABC-234";
  QRcode* reference = QRcode_encodeString8bit(payload.c_str(), 0, QR_ECLEVEL_M);
  ASSERT_NE(reference, nullptr);
  const int width = reference->width;

  auto modules = qrModules(payload);
  ASSERT_EQ(modules.size(), static_cast<std::size_t>(width + 2 * kQrQuietZone));
  for (std::size_t y = 0; y < modules.size(); ++y) {
    ASSERT_EQ(modules[y].size(), modules.size());
    for (std::size_t x = 0; x < modules.size(); ++x) {
      int cy = static_cast<int>(y) - kQrQuietZone, cx = static_cast<int>(x) - kQrQuietZone;
      bool inside = cy >= 0 && cy < width && cx >= 0 && cx < width;
      bool dark = inside && (reference->data[cy * width + cx] & 1) != 0;
      EXPECT_EQ(modules[y][x], dark) << x << "," << y;
    }
  }
  QRcode_free(reference);
  // The finder pattern's dark corner sits right after the quiet zone.
  EXPECT_TRUE(modules[kQrQuietZone][kQrQuietZone]);
}

TEST(TerminalQr, HalfBlocksPairRowsAndDrawLightAsInk) {
  // Columns: light over light, light over dark, dark over light, dark over dark; then an odd row.
  std::vector<std::vector<bool>> modules{
      {false, false, true, true}, {false, true, false, true}, {true, false, true, false}};
  EXPECT_EQ(qrHalfBlockLines(modules), (std::vector<std::string>{"\u2588\u2580\u2584 ", "\u2584\u2588\u2584\u2588"}));
}

TEST(TerminalQr, TerminalTextHasOneColouredLinePerTwoRows) {
  const std::string payload = "ravelind://pair?v=1&code=XYZ-789";
  auto modules = qrModules(payload);
  auto lines = qrHalfBlockLines(modules);
  EXPECT_EQ(lines.size(), (modules.size() + 1) / 2);
  std::string expected;
  for (const auto& line : lines) expected += "\033[97;40m" + line + "\033[0m\n";
  EXPECT_EQ(terminalQrText(payload), expected);
  // The quiet zone: the first two lines are all ink.
  std::string fullInk;
  for (std::size_t i = 0; i < modules.size(); ++i) fullInk += "\u2588";
  EXPECT_EQ(lines[0], fullInk);
  EXPECT_EQ(lines[1], fullInk);
}

}  // namespace
}  // namespace ravelind
