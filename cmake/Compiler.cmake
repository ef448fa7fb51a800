# What the project asks of the compiler: one that compiles its coroutines correctly, and
# warnings on for the project's own code (system headers, Boost's among them, stay quiet).

# clang before 17 may keep a thread-local's address across a coroutine's suspension and use
# it on the thread the coroutine resumes on, which corrupts Asio's per-thread state and any
# thread_local of our own read inside a coroutine. Apple's clang 16 is LLVM's 17.
if((CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
   OR (CMAKE_CXX_COMPILER_ID STREQUAL "AppleClang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16))
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} miscompiles thread-locals in "
                      "coroutines: use clang 17 or newer (Debian 12: clang-19, -DCMAKE_CXX_COMPILER=clang++-19), "
                      "Apple clang 16 or newer, or GCC")
endif()

# CI makes them errors with -DCMAKE_COMPILE_WARNING_AS_ERROR=ON.
add_compile_options(-Wall -Wextra)
# A unity build includes each source file into a generated one, where GCC takes the sources'
# anonymous-namespace types for a header's and warns of every coroutine frame that holds one.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
