# Strict warnings for the project's own targets only; -Werror only on request
# (the ci preset), so that a newer compiler never breaks a user's build.
function(picmeta_set_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
      -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wimplicit-fallthrough)
    if(PICMETA_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
