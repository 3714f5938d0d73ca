#include <dlfcn.h>

#include <cerrno>

#include "platform/error.h"
#include "platform/shared_library.h"

namespace ravelind {

SharedLibrary::SharedLibrary(const std::string& fileName) : fileName_(fileName) {
  handle_ = ::dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = ::dlerror();
    throw Error("system", ENOENT, "Loading " + fileName + ": " + (reason != nullptr ? reason : "not found"));
  }
}

void (*SharedLibrary::address(const char* name) const)() {
  void* found = ::dlsym(handle_, name);
  if (found == nullptr) throw Error("system", ENOENT, fileName_ + " has no function " + name);
  // POSIX guarantees that a dlsym result for a function converts to a function pointer.
  return reinterpret_cast<void (*)()>(found);
}

}  // namespace ravelind
