// libFuzzer target: the decoder on arbitrary bytes. Any input must either decode or be rejected
// with the codec's error; the sanitizers catch any read or write outside the buffers.
#include <cstddef>
#include <cstdint>

#include "compress/lzfse.h"
#include "platform/error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    // A small output limit keeps the fuzzer fast; bombs are rejected by it.
    (void)ravelind::lzfseDecode({data, size}, std::size_t{64} << 20);
  } catch (const ravelind::Error& e) {
    if (e.domain() != ravelind::kLzfseErrorDomain) __builtin_trap();
  }
  return 0;
}
