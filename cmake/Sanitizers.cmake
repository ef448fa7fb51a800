# Builds every target with the sanitizers named in KORVEL_SANITIZE.
if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=${KORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KORVEL_SANITIZE})
endif()

# Fuzz builds instrument every target for coverage; each fuzz target adds the driver.
if(KORVEL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
