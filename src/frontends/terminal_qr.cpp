#include "frontends/terminal_qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/error.h"

namespace ravelind {
namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr const char* kBothInk = "\u2588";    // █
constexpr const char* kTopInk = "\u2580";     // ▀
constexpr const char* kBottomInk = "\u2584";  // ▄
constexpr const char* kNoInk = " ";

// Bright white ink on a black ground, then back to the terminal's own colours.
constexpr const char* kColours = "\033[97;40m";
constexpr const char* kReset = "\033[0m";

}  // namespace

std::vector<std::vector<bool>> qrModules(std::string_view text) {
  std::string bytes(text);
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(bytes.c_str(), 0, QR_ECLEVEL_M));
  if (!code) throw systemError(errno != 0 ? errno : EINVAL, "Drawing the QR code");
  const int width = code->width;
  const int size = width + 2 * kQrQuietZone;
  std::vector<std::vector<bool>> modules(static_cast<std::size_t>(size),
                                         std::vector<bool>(static_cast<std::size_t>(size)));
  for (int y = 0; y < width; ++y) {
    for (int x = 0; x < width; ++x) {
      // Bit 0 of each byte is the module's colour; the other bits say what kind of module it is.
      modules[static_cast<std::size_t>(y + kQrQuietZone)][static_cast<std::size_t>(x + kQrQuietZone)] =
          (code->data[y * width + x] & 1) != 0;
    }
  }
  return modules;
}

std::vector<std::string> qrHalfBlockLines(const std::vector<std::vector<bool>>& modules) {
  std::vector<std::string> lines;
  for (std::size_t y = 0; y < modules.size(); y += 2) {
    const std::vector<bool>& top = modules[y];
    const bool hasBottom = y + 1 < modules.size();
    std::string line;
    for (std::size_t x = 0; x < top.size(); ++x) {
      // Light modules take the ink; a missing last row counts as light, like the quiet zone.
      bool topInk = !top[x];
      bool bottomInk = !hasBottom || !modules[y + 1][x];
      line += topInk ? (bottomInk ? kBothInk : kTopInk) : (bottomInk ? kBottomInk : kNoInk);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string terminalQrText(std::string_view text) {
  std::string drawn;
  for (const std::string& line : qrHalfBlockLines(qrModules(text))) {
    drawn += kColours;
    drawn += line;
    drawn += kReset;
    drawn += '\n';
  }
  return drawn;
}

}  // namespace ravelind
