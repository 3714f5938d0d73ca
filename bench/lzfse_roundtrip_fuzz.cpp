// libFuzzer target: whatever the encoder writes decodes back to its input, in both encoder modes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "compress/lzfse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  if (ravelind::lzfseDecode(ravelind::lzfseEncode(input)) != input) __builtin_trap();
  ravelind::LzfseEncodeOptions lzvn;
  lzvn.lzvnOnly = true;
  if (ravelind::lzfseDecode(ravelind::lzfseEncode(input, lzvn)) != input) __builtin_trap();
  return 0;
}
