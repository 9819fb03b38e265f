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

if(ORDELT_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
