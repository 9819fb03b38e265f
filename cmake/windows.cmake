# What the Windows build, cross-compiled with cmake/mingw-w64.cmake, takes from outside: the
# libraries scripts/windows-deps built (as CMake packages), the platform layer's Windows sources,
# the resources of a Windows executable, the launcher of the system's esptool and the installer.
# The same targets as cmake/linux.cmake, so CMakeLists.txt names no platform's packages.

# The libraries scripts/windows-deps built, all static. libzip's exported target names ZLIB::ZLIB
# without finding it, so zlib comes first.
find_package(ZLIB REQUIRED)
find_package(libzip REQUIRED)
find_package(re2 REQUIRED)
find_package(CURL REQUIRED)

add_library(ordelt_re2 INTERFACE)
target_link_libraries(ordelt_re2 INTERFACE re2::re2)
add_library(ordelt_libzip INTERFACE)
target_link_libraries(ordelt_libzip INTERFACE libzip::zip)
# cpp-httplib as its single header, which declares and defines everything it offers.
find_path(ORDELT_HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
add_library(ordelt_httplib INTERFACE)
target_include_directories(ordelt_httplib SYSTEM INTERFACE "${ORDELT_HTTPLIB_INCLUDE_DIR}")
# Windows 10's API, as platform/ is built for.
target_compile_definitions(ordelt_httplib INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(ordelt_httplib INTERFACE ws2_32 Threads::Threads)

file(GLOB ordelt_platform_sources CONFIGURE_DEPENDS src/platform/*_windows.cpp
     src/platform/*_curl.cpp)
# CNG for the digest and random bytes, the shell for the known folders, Winsock for addresses,
# SetupAPI and the registry for the port enumeration; libcurl brings what its static library
# needs of the system (Winsock, crypt32 for Schannel).
add_library(ordelt_platform_libs INTERFACE)
target_link_libraries(ordelt_platform_libs INTERFACE CURL::libcurl bcrypt shell32
                      ole32 ws2_32 setupapi advapi32 winhttp Threads::Threads)
# Windows 10's API, wide-character calls by default, and no min/max macros over std::min: for the
# platform layer, the only one that includes Windows headers, and the programs of our own that
# call the system directly (the esptool launcher, the esptool stand-in).
set(ORDELT_PLATFORM_DEFINITIONS _WIN32_WINNT=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# --- the version record, the application manifest and the icon of a Windows executable ---
enable_language(RC)
# ordelt_windows_resources(<target> DESCRIPTION <text> [ICON]): the version record (the project's
# VERSION, company and product "Ordelt Tool", <text> as the file's description) and the manifest
# of resources/windows/ordelt-tool.manifest (UTF-8 as the code page, long paths, per-monitor DPI,
# common controls 6); ICON adds resources/icons/ordelt-tool.ico as the program's icon.
function(ordelt_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 res "ICON" "DESCRIPTION" "")
  get_target_property(ORDELT_RC_NAME ${target} OUTPUT_NAME)
  if(NOT ORDELT_RC_NAME)
    set(ORDELT_RC_NAME ${target})
  endif()
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    set(suffix ".exe")
  endif()
  set(ORDELT_RC_FILENAME "${ORDELT_RC_NAME}${suffix}")
  set(ORDELT_RC_DESCRIPTION "${res_DESCRIPTION}")
  set(ORDELT_RC_MANIFEST "${CMAKE_SOURCE_DIR}/resources/windows/ordelt-tool.manifest")
  set(inputs "${ORDELT_RC_MANIFEST}")
  set(ORDELT_RC_ICON "")
  if(res_ICON)
    set(icon "${CMAKE_SOURCE_DIR}/resources/icons/ordelt-tool.ico")
    set(ORDELT_RC_ICON "1 ICON \"${icon}\"")
    list(APPEND inputs "${icon}")
  endif()
  set(rc "${CMAKE_BINARY_DIR}/generated/${target}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/resources/windows/program.rc.in" "${rc}" @ONLY)
  # windres reads the manifest and the icon itself; the build learns of them only from here.
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${inputs}")
  target_sources(${target} PRIVATE "${rc}")
endfunction()

# --- the window program and the command line's program ---
# ordelt_windows_programs(<window> <objects>...): <window>, linked from the object libraries
# <objects>, becomes the window program, ordelt-tool.exe of the GUI subsystem, which opens no
# console when started from the Start menu (mingw's GUI entry still reaches main); and
# <window>-console, ordelt-tool.com beside it, is the same objects linked for the console
# subsystem: typed without its extension in cmd.exe or PowerShell it runs before the .exe, so the
# shell waits for it, shows its output in the console and gets its exit code.
function(ordelt_windows_programs window)
  set(objects ${ARGN})
  set_target_properties(${window} PROPERTIES WIN32_EXECUTABLE TRUE)
  set(console ${window}-console)
  add_executable(${console})
  target_link_libraries(${console} PRIVATE ${objects})
  get_target_property(output_name ${window} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${window})
  endif()
  get_target_property(output_dir ${window} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT output_dir)
    set(output_dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set_target_properties(${console} PROPERTIES OUTPUT_NAME "${output_name}" SUFFIX ".com"
                        RUNTIME_OUTPUT_DIRECTORY "${output_dir}")
  ordelt_windows_resources(${window} DESCRIPTION "Ordelt Tool" ICON)
  ordelt_windows_resources(${console} DESCRIPTION "Ordelt Tool" ICON)
endfunction()

# --- the installer ---
# ordelt_windows_installer(<window> <console> [NAME <name>] [ESPTOOL_LICENSE <file>]):
# Ordelt-Tool-windows-amd64.exe in the build tree (or <name>.exe, by target <name>), the asset
# name the update looks for, made by NSIS from resources/windows/installer.nsi with the window
# program and the console program stripped of their symbols and, when the program carries
# esptool, esptool's licence text (ORDELT_ESPTOOL_LICENSE unless given). Part of every build, so
# that the tests install what was built.
function(ordelt_windows_installer window console)
  cmake_parse_arguments(PARSE_ARGV 2 inst "" "NAME;ESPTOOL_LICENSE" "")
  find_program(ORDELT_MAKENSIS makensis REQUIRED)
  set(target ordelt-installer)
  set(name Ordelt-Tool-windows-amd64)
  set(staging "${CMAKE_BINARY_DIR}/installer")
  if(inst_NAME)
    set(target "${inst_NAME}")
    set(name "${inst_NAME}")
    set(staging "${CMAKE_BINARY_DIR}/installer/${inst_NAME}")
  endif()
  if(NOT DEFINED inst_ESPTOOL_LICENSE)
    set(inst_ESPTOOL_LICENSE "${ORDELT_ESPTOOL_LICENSE}")
  endif()
  set(licence "")
  if(inst_ESPTOOL_LICENSE)
    set(licence "-DESPTOOL_LICENSE=${inst_ESPTOOL_LICENSE}")
  endif()
  set(installer "${CMAKE_BINARY_DIR}/${name}.exe")
  set(stripped "${staging}/ordelt-tool.exe")
  set(stripped_console "${staging}/ordelt-tool.com")
  set(script "${CMAKE_SOURCE_DIR}/resources/windows/installer.nsi")
  set(icon "${CMAKE_SOURCE_DIR}/resources/icons/ordelt-tool.ico")
  add_custom_command(
    OUTPUT "${installer}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${staging}"
    COMMAND "${CMAKE_STRIP}" -o "${stripped}" "$<TARGET_FILE:${window}>"
    COMMAND "${CMAKE_STRIP}" -o "${stripped_console}" "$<TARGET_FILE:${console}>"
    # Warnings are errors, and no output but them: the build log stays readable.
    COMMAND "${ORDELT_MAKENSIS}" -V2 -WX -INPUTCHARSET UTF8 "-DVERSION=${PROJECT_VERSION}"
            "-DPROGRAM=${stripped}" "-DCONSOLE_PROGRAM=${stripped_console}" "-DICON=${icon}"
            ${licence} "-DOUTFILE=${installer}" "${script}"
    DEPENDS ${window} ${console} "${script}" "${icon}" ${inst_ESPTOOL_LICENSE}
    COMMENT "Making the installer ${name}.exe")
  add_custom_target(${target} ALL DEPENDS "${installer}")
  if(NOT inst_NAME)
    set(ORDELT_INSTALLER "${installer}" PARENT_SCOPE)
  endif()
endfunction()

# --- our launcher of the system's esptool (resources/windows/esptool_launcher.cpp): the esptool
# image without the packager's ORDELT_ESPTOOL_IMAGE, and needed by its tests ---
if(NOT ORDELT_ESPTOOL_IMAGE OR ORDELT_BUILD_TESTS)
  add_executable(ordelt-esptool-launcher resources/windows/esptool_launcher.cpp
                 src/platform/command_line_windows.cpp)
  target_include_directories(ordelt-esptool-launcher PRIVATE src)
  target_compile_definitions(ordelt-esptool-launcher PRIVATE ${ORDELT_PLATFORM_DEFINITIONS})
  # The program carries it as bytes: small, whatever the build type, and without symbols.
  target_compile_options(ordelt-esptool-launcher PRIVATE -municode -Os -ffunction-sections
                         -fdata-sections)
  target_link_options(ordelt-esptool-launcher PRIVATE -municode -s -Wl,--gc-sections)
  set_target_properties(ordelt-esptool-launcher PROPERTIES
                        RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}")
  ordelt_windows_resources(ordelt-esptool-launcher DESCRIPTION "Ordelt Tool esptool launcher")
  set(ordelt_esptool_launcher "$<TARGET_FILE:ordelt-esptool-launcher>")
endif()

# The window: the page on loopback, for a browser (shell/browser).
set(ORDELT_WINDOW_LAYER shell/browser)
add_library(ordelt_window_libs INTERFACE)
