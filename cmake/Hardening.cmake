# Release builds get the hardening Debian builds packages with: stack protector, checked
# libc calls, format-string errors, stack-clash probes, control-flow protection where the
# processor has it, a position-independent executable and, on ELF, a read-only relocation
# table bound at start. Debug builds go without (_FORTIFY_SOURCE needs optimisation), and
# so do sanitizer and fuzz builds, whose runtimes replace the checked libc calls.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()

if(NOT KORVEL_SANITIZE AND NOT KORVEL_FUZZ)
  set(release_build "$<NOT:$<CONFIG:Debug>>")
  add_compile_options("$<${release_build}:-fstack-protector-strong;-Wformat;-Werror=format-security>")
  add_compile_definitions("$<${release_build}:_FORTIFY_SOURCE=2>")
  # Stack-clash probes wherever the compiler has them (GCC and clang do on Linux).
  check_cxx_compiler_flag(-fstack-clash-protection KORVEL_HAS_STACK_CLASH_PROTECTION)
  if(KORVEL_HAS_STACK_CLASH_PROTECTION)
    add_compile_options("$<${release_build}:-fstack-clash-protection>")
  endif()
  # Indirect-branch tracking and shadow stacks (CET) exist on x86-64 only.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    add_compile_options("$<${release_build}:-fcf-protection=full>")
    # The linker marks the executable only when every object it links is marked, and Debian
    # 12's C start files (crt1.o, crti.o) are not: its glibc is built without CET. Their code
    # keeps to the shadow stack, and no Linux enforces indirect-branch tracking in user space
    # yet, so the executable is marked as its own code is compiled.
    if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
      add_link_options("$<${release_build}:LINKER:-z,ibt;LINKER:-z,shstk>")
    endif()
  endif()
  # RELRO and immediate binding are ELF's; Apple's linker has neither flag, and dyld binds
  # and write-protects a Mach-O executable's constant data by itself.
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
    add_link_options("$<${release_build}:LINKER:-z,relro;LINKER:-z,now>")
  endif()
endif()
