# The Windows build, cross-compiled with cmake/mingw-w64.cmake: the layers that have their
# Windows parts so far, and the tests of those layers, run under Wine by CTest.

find_package(nlohmann_json 3 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Threads REQUIRED)
# The libraries scripts/windows-deps built, all static. libzip's exported target names ZLIB::ZLIB
# without finding it, so zlib comes first.
find_package(ZLIB REQUIRED)
find_package(libzip REQUIRED)
find_package(re2 REQUIRED)
find_package(CURL REQUIRED)
# cpp-httplib as its single header, which declares and defines everything it offers.
find_path(ORDELT_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(ordelt_httplib INTERFACE)
target_include_directories(ordelt_httplib SYSTEM INTERFACE "${ORDELT_HTTPLIB_INCLUDE_DIR}")
# Windows 10's API, as platform/ is built for.
target_compile_definitions(ordelt_httplib INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(ordelt_httplib INTERFACE ws2_32 Threads::Threads)

include(cmake/layers.cmake)
file(GLOB layer_sources_core CONFIGURE_DEPENDS src/core/*.cpp)
file(GLOB layer_sources_platform CONFIGURE_DEPENDS src/platform/*_windows.cpp
     src/platform/*_curl.cpp)

ordelt_layer(core SOURCES ${layer_sources_core}
             LIBS nlohmann_json::nlohmann_json tl::expected Threads::Threads)
# CNG for the digest and random bytes, the shell for the known folders, Winsock for addresses;
# libcurl brings what its static library needs of the system (Winsock, crypt32 for Schannel).
ordelt_layer(platform SOURCES ${layer_sources_platform}
             LIBS CURL::libcurl bcrypt shell32 ole32 ws2_32 Threads::Threads)
# Windows 10's API, wide-character calls by default, and no min/max macros over std::min.
target_compile_definitions(ordelt_platform PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX
                           WIN32_LEAN_AND_MEAN)

if(ORDELT_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
