// SharedLibrary: a system library loaded while the program runs, for a dependency that only one
// rarely used feature needs. Linking such a library would load it, and everything it links, into
// every start of every command; loading it on first use keeps that cost to the feature.
//
// The library stays loaded for the process's life (it is never closed), so functions taken from it
// stay valid. Thread-safe. Opening fails with a system Error (domain "system", code ENOENT) whose
// description says which library and why.
#pragma once

#include <string>

namespace ravelind {

class SharedLibrary {
 public:
  // Loads the library by its file name (for example "libcurl.so.4"), searched as the system's loader
  // searches.
  explicit SharedLibrary(const std::string& fileName);

  // The named function, or a system Error (ENOENT) when the library has none of that name.
  template <class Function>
  [[nodiscard]] Function function(const char* name) const {
    return reinterpret_cast<Function>(address(name));
  }

 private:
  [[nodiscard]] void (*address(const char* name) const)();
  void* handle_ = nullptr;
  std::string fileName_;
};

}  // namespace ravelind
