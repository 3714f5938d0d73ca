// lzfse-tool: tries the LZFSE codec on any file.
//   lzfse-tool encode IN OUT            write the LZFSE stream of IN
//   lzfse-tool decode IN OUT [MAXBYTES] decode IN (at most MAXBYTES of output, default 1 GiB)
//   lzfse-tool mirror-json BYTES OUT    write a generated mirror-like JSON of about BYTES
// Exit status: 0 success, 1 usage or file error, 2 invalid stream, 3 truncated stream, 4 other
// codec failure (output limit).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "compress/lzfse.h"
#include "lzfse_mirror_corpus.h"
#include "platform/error.h"

namespace {

bool readFile(const char* path, std::vector<std::uint8_t>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

bool writeFile(const char* path, const void* data, std::size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  return static_cast<bool>(file.flush());
}

int usage() {
  std::cerr << "usage: lzfse-tool encode IN OUT | decode IN OUT [MAXBYTES] | mirror-json BYTES OUT\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string command = argv[1];
  if (command == "mirror-json") {
    const std::string json = ravelind::bench::makeMirrorLikeJson(std::strtoull(argv[2], nullptr, 10));
    if (!writeFile(argv[3], json.data(), json.size())) {
      std::cerr << "lzfse-tool: cannot write " << argv[3] << "\n";
      return 1;
    }
    return 0;
  }
  if ((command != "encode" && command != "decode") || argc > (command == "decode" ? 5 : 4)) return usage();

  std::vector<std::uint8_t> input;
  if (!readFile(argv[2], input)) {
    std::cerr << "lzfse-tool: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::vector<std::uint8_t> output;
  try {
    if (command == "encode") {
      output = ravelind::lzfseEncode(input);
    } else {
      const std::size_t limit = argc == 5 ? std::strtoull(argv[4], nullptr, 10) : ravelind::kLzfseDefaultMaxOutput;
      output = ravelind::lzfseDecode(input, limit);
    }
  } catch (const ravelind::Error& e) {
    std::cerr << "lzfse-tool: " << e.domain() << " [" << e.code() << "]: " << e.description() << "\n";
    const auto code = static_cast<ravelind::LzfseErrorCode>(e.code());
    return code == ravelind::LzfseErrorCode::invalid ? 2 : code == ravelind::LzfseErrorCode::truncated ? 3 : 4;
  }
  if (!writeFile(argv[3], output.data(), output.size())) {
    std::cerr << "lzfse-tool: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
