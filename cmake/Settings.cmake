# Build settings shared by every target, as one interface target.
add_library(ravelind_settings INTERFACE)
target_compile_options(ravelind_settings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
  -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
if(RAVELIND_WARNINGS_AS_ERRORS)
  target_compile_options(ravelind_settings INTERFACE -Werror)
endif()
if(RAVELIND_SANITIZE)
  target_compile_options(ravelind_settings INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(ravelind_settings INTERFACE -fsanitize=address,undefined)
endif()
