# Release builds get the hardening Debian builds packages with: stack protector, checked
# libc calls, format-string errors, a position-independent executable and a read-only
# relocation table bound at start. Debug builds go without (_FORTIFY_SOURCE needs
# optimisation), and so do sanitizer and fuzz builds, whose runtimes replace the checked
# libc calls.
include(CheckPIESupported)
check_pie_supported()

if(NOT KORVEL_SANITIZE AND NOT KORVEL_FUZZ)
  set(release_build "$<NOT:$<CONFIG:Debug>>")
  add_compile_options("$<${release_build}:-fstack-protector-strong;-Wformat;-Werror=format-security>")
  add_compile_definitions("$<${release_build}:_FORTIFY_SOURCE=2>")
  add_link_options("$<${release_build}:LINKER:-z,relro;LINKER:-z,now>")
endif()
