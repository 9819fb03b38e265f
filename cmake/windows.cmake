# The Windows build, cross-compiled with cmake/mingw-w64.cmake: the layers that have their
# Windows parts so far, and the tests of those layers, run under Wine by CTest.

find_package(nlohmann_json 3 REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Threads REQUIRED)

include(cmake/layers.cmake)
file(GLOB layer_sources_core CONFIGURE_DEPENDS src/core/*.cpp)
file(GLOB layer_sources_platform CONFIGURE_DEPENDS src/platform/*_windows.cpp)

ordelt_layer(core SOURCES ${layer_sources_core}
             LIBS nlohmann_json::nlohmann_json tl::expected Threads::Threads)
# CNG for the digest and random bytes, the shell for the known folders, Winsock for addresses,
# SetupAPI and the registry for the port enumeration.
ordelt_layer(platform SOURCES ${layer_sources_platform}
             LIBS bcrypt shell32 ole32 ws2_32 setupapi advapi32 Threads::Threads)
# Windows 10's API, wide-character calls by default, and no min/max macros over std::min.
target_compile_definitions(ordelt_platform PRIVATE _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX
                           WIN32_LEAN_AND_MEAN)

if(ORDELT_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
