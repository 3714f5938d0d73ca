# Build settings shared by every target, as one interface target.
add_library(ravelind_settings INTERFACE)
target_compile_options(ravelind_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
# GCC 12 reports -Wrestrict for ordinary std::string concatenation at -O2/-O3 (GCC bug 105651,
# fixed in GCC 13); the warning is noise there, not a finding.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ravelind_settings INTERFACE -Wno-restrict)
endif()
if(RAVELIND_WARNINGS_AS_ERRORS)
  target_compile_options(ravelind_settings INTERFACE -Werror)
endif()
if(RAVELIND_SANITIZE)
  target_compile_options(ravelind_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ravelind_settings INTERFACE -fsanitize=address,undefined)
endif()
