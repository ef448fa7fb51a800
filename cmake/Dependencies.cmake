# Third-party libraries, all from the system's packages.
find_package(Threads REQUIRED)
# Boost.URL is the one compiled Boost library the bridge links.
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(PkgConfig REQUIRED)

# hidapi's package name differs per platform; the library is always linked dynamically.
if(APPLE)
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi)
else()
  pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
endif()
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# Hot-plug events on Linux.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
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
