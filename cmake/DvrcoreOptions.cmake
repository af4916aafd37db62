# Warnings as errors on our own code, and the sanitizer builds.
add_library(dvrcore_warnings INTERFACE)
target_compile_options(dvrcore_warnings INTERFACE
  -Wall -Wextra -Werror -Wno-psabi $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Clang checks the locking rules written on members and methods
  # (GUARDED_BY, REQUIRES, EXCLUDES): a missing lock fails the build.
  target_compile_options(dvrcore_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()

if(DVRCORE_SANITIZE)
  string(REPLACE "," ";" _sanitizers "${DVRCORE_SANITIZE}")
  foreach(_s IN LISTS _sanitizers)
    add_compile_options(-fsanitize=${_s})
    add_link_options(-fsanitize=${_s})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=all)
  if("thread" IN_LIST _sanitizers)
    # Asio's fenced blocks: ThreadSanitizer models the scheduler's mutexes
    # around them instead.
    add_compile_options(-Wno-tsan)
  endif()
endif()

# A 32-bit target (the armhf unit) keeps counting seconds past January 2038
# and sizes files in 64 bits. No record of the plugin interface holds a time
# or a file offset, so plugins built without these settings still fit.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64 _TIME_BITS=64)
endif()
