// The pairing QR code as an image for the window: libqrencode's code at level M with a white
// quiet zone of 4 modules, each module an 8 × 8 block of black or white pixels (no smoothing).
// A null image when the payload cannot be encoded (the window then shows no image).
// Pure function; any thread.
#pragma once

#include <QImage>
#include <string_view>

namespace ravelind {

inline constexpr int kQrModulePixels = 8;

[[nodiscard]] QImage qrImage(std::string_view payload);

}  // namespace ravelind
