# What the Linux build takes from the system: the libraries (Debian's packages, found through
# pkg-config where they ship no CMake package), the platform layer's Linux and POSIX sources, the
# launcher of the system's esptool, and the native window's toolkit. Each library reaches the
# layers through a target of the same name on every platform (ordelt_re2, ordelt_libzip,
# ordelt_httplib, ordelt_platform_libs), so CMakeLists.txt names no platform's packages.

find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(SERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)

add_library(ordelt_re2 INTERFACE)
target_link_libraries(ordelt_re2 INTERFACE PkgConfig::RE2)
add_library(ordelt_libzip INTERFACE)
target_link_libraries(ordelt_libzip INTERFACE PkgConfig::LIBZIP)
add_library(ordelt_httplib INTERFACE)
target_link_libraries(ordelt_httplib INTERFACE PkgConfig::HTTPLIB)

file(GLOB ordelt_platform_sources CONFIGURE_DEPENDS
     src/platform/*_posix.cpp src/platform/*_linux.cpp src/platform/*_curl.cpp
     src/platform/*_libserialport.cpp src/platform/*_openssl.cpp)
add_library(ordelt_platform_libs INTERFACE)
target_link_libraries(ordelt_platform_libs INTERFACE CURL::libcurl PkgConfig::SERIALPORT
                      OpenSSL::Crypto Threads::Threads)

# The esptool image without the packager's ORDELT_ESPTOOL_IMAGE: the script that runs the
# system's esptool.
set(ordelt_esptool_launcher "${CMAKE_SOURCE_DIR}/resources/esptool-launcher.sh")

# The native window: GTK and WebKitGTK (shell/gtk).
set(ORDELT_WINDOW_LAYER shell/gtk)
add_library(ordelt_window_libs INTERFACE)
target_link_libraries(ordelt_window_libs INTERFACE PkgConfig::WEBKIT)
