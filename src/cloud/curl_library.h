// The functions of libcurl that the CloudKit web client uses, from the system's libcurl loaded on
// first use (platform/shared_library.h): linking it would load libcurl and the two dozen libraries
// it links into every start of every command, where only the CloudKit store needs it.
//
// `libcurl()` loads the library and calls curl_global_init once for the process; it fails with
// FleetError configuration, saying to install libcurl, when the library or one of its functions
// is missing, or when initialisation fails (and tries again at the next call). Thread-safe.
#pragma once

#include <curl/curl.h>

namespace ravelind {

struct CurlFunctions {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_version_info) version_info;
};

[[nodiscard]] const CurlFunctions& libcurl();

}  // namespace ravelind
