# Third-party libraries, all from the system's packages.
find_package(Threads REQUIRED)
find_package(CLI11 REQUIRED)
if(NOT KORVEL_COMPILE_DEPENDENCIES)
  # Boost.URL is the one compiled Boost library the bridge links.
  find_package(Boost 1.81 REQUIRED COMPONENTS url)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
  if(KORVEL_BUILD_TESTS)
    find_package(GTest REQUIRED)
  endif()
else()
  # The system's compiled libraries are for another C++ standard library: the same
  # packages' headers and sources are compiled here instead, under the names that
  # find_package gives them, so the targets that link them need not know.
  find_package(Boost 1.81 REQUIRED)
  add_library(boost_url_compiled STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
  target_link_libraries(boost_url_compiled PUBLIC Boost::headers)
  add_library(Boost::url ALIAS boost_url_compiled)

  add_library(fmt::fmt INTERFACE IMPORTED)
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
  # Debian's spdlog headers use the fmt package's rather than a copy of their own.
  add_library(spdlog::spdlog INTERFACE IMPORTED)
  target_compile_definitions(spdlog::spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt Threads::Threads)

  if(KORVEL_BUILD_TESTS)
    set(INSTALL_GTEST OFF CACHE BOOL "GoogleTest is built for the tests only")
    # Its targets are named GTest::gtest_main and so on, like those of find_package(GTest);
    # SYSTEM: the tests include its headers as they include the installed ones.
    add_subdirectory(${KORVEL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    include(GoogleTest)
  endif()
endif()
if(KORVEL_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
find_package(nlohmann_json REQUIRED)
if(KORVEL_BUILD_TESTS OR KORVEL_BUILD_FAKE_HIDAPI)
  # The virtual wallet's keys and signatures: OpenSSL 3's interfaces (libssl-dev).
  find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)
endif()
find_package(PkgConfig REQUIRED)

# hidapi's package name differs per platform; the library is always linked dynamically.
if(APPLE)
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi)
else()
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# Hot-plug events and the socket systemd hands over, on Linux.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
endif()

# hidapi's header, for the fake hidapi that implements it.
add_library(hidapi_headers INTERFACE)
target_include_directories(hidapi_headers INTERFACE ${HIDAPI_INCLUDE_DIRS})

# Code that calls hidapi links `hidapi`. An executable gets the system library when its
# property KORVEL_REAL_HIDAPI is set (the bridge itself) and the project's fake in its
# place otherwise (tests, benchmarks). Either way the library lands after the code that
# calls it on the link line.
add_library(hidapi INTERFACE)
target_link_libraries(hidapi INTERFACE hidapi_headers
  "$<IF:$<BOOL:$<TARGET_PROPERTY:KORVEL_REAL_HIDAPI>>,PkgConfig::HIDAPI,fake_hidapi>")

# Asio as the runtime: C++20 coroutines, no deprecated interfaces.
add_library(asio_runtime INTERFACE)
target_link_libraries(asio_runtime INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(asio_runtime INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
if(KORVEL_SANITIZE MATCHES "thread")
  # ThreadSanitizer does not model std::atomic_thread_fence, which Asio's fenced blocks use.
  target_compile_definitions(asio_runtime INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
endif()
