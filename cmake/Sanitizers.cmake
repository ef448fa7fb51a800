# Builds every target with the sanitizers named in KORVEL_SANITIZE.
if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=${KORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KORVEL_SANITIZE})
  if(KORVEL_SANITIZE MATCHES "thread")
    # GCC warns wherever a fence is inlined that ThreadSanitizer does not model; the one left
    # is in Asio's reference counts, not in the project's code.
    add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  endif()
endif()

# Fuzz builds instrument every target for coverage; each fuzz target adds the driver.
if(KORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
