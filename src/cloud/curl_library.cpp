/*
 * Loads libcurl at run time, looks up its functions and initialises it, then hands every caller
 * the same table of pointers.
 */
#include "cloud/curl_library.h"

#include "model/fleet_error.h"
#include "platform/error.h"
#include "platform/shared_library.h"

namespace ravelind {
namespace {

CurlFunctions load() {
  try {
    // Static because the returned pointers are valid only while the library stays loaded.
    static const SharedLibrary library("libcurl.so.4");
    CurlFunctions functions{
        library.function<decltype(&::curl_easy_init)>("curl_easy_init"),
        library.function<decltype(&::curl_easy_cleanup)>("curl_easy_cleanup"),
        library.function<decltype(&::curl_easy_setopt)>("curl_easy_setopt"),
        library.function<decltype(&::curl_easy_perform)>("curl_easy_perform"),
        library.function<decltype(&::curl_easy_getinfo)>("curl_easy_getinfo"),
        library.function<decltype(&::curl_easy_strerror)>("curl_easy_strerror"),
        library.function<decltype(&::curl_slist_append)>("curl_slist_append"),
        library.function<decltype(&::curl_slist_free_all)>("curl_slist_free_all"),
        library.function<decltype(&::curl_version_info)>("curl_version_info"),
    };
    // curl_global_init is not thread-safe before libcurl 7.84: one call, here, for the process.
    auto globalInit = library.function<decltype(&::curl_global_init)>("curl_global_init");
    // Runs after all the lookups, so a missing function fails before libcurl is initialised.
    if (globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw FleetError::configuration("libcurl could not be initialised.");
    return functions;
  } catch (const FleetError&) {
    // Keeps the initialisation failure's own message; the advice below to install a package suits
    // loading and lookup failures.
    throw;
  } catch (const Error& failure) {
    throw FleetError::configuration("The CloudKit store needs libcurl, which could not be used (" +
                                    failure.description() + "). Install the package libcurl4.");
  }
}

}  // namespace

const CurlFunctions& libcurl() {
  // Concurrent first callers wait for one load. If it throws, the static stays uninitialised and
  // the next call runs load again.
  static const CurlFunctions functions = load();
  return functions;
}

}  // namespace ravelind
