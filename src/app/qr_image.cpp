/*
 * Turns a payload into a greyscale picture by repeating each module that qrModules returns over a
 * block of pixels.
 */
#include "app/qr_image.h"

#include <exception>
#include <vector>

#include "frontends/terminal_qr.h"

namespace ravelind {

QImage qrImage(std::string_view payload) {
  std::vector<std::vector<bool>> modules;
  try {
    modules = qrModules(payload);  // quiet zone included
  } catch (const std::exception&) {
    return {};
  }
  if (modules.empty()) return {};
  // The row count serves as the width too, so the grid must be square.
  const int size = static_cast<int>(modules.size());
  QImage image(size * kQrModulePixels, size * kQrModulePixels, QImage::Format_Grayscale8);
  for (int y = 0; y < image.height(); ++y) {
    uchar* line = image.scanLine(y);
    const std::vector<bool>& row = modules[static_cast<std::size_t>(y / kQrModulePixels)];
    // Pixels 0 to 7 read module 0, 8 to 15 module 1.
    for (int x = 0; x < image.width(); ++x) line[x] = row[static_cast<std::size_t>(x / kQrModulePixels)] ? 0 : 255;
  }
  return image;
}

}  // namespace ravelind
