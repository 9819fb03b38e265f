# One static library per layer of cmake/layers.txt, named ordelt_<folder>. Each library sees
# only the headers of the folders its line allows: they are linked one by one into
# <build>/include-views/<library>/, its only include directory of ours, so an include that
# reaches sideways or upward fails where it is compiled, not later in a review.

file(STRINGS "${CMAKE_SOURCE_DIR}/cmake/layers.txt" ordelt_layer_lines REGEX "^[a-z_/]+:")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             "${CMAKE_SOURCE_DIR}/cmake/layers.txt")

# The folders a layer may include, itself first.
function(ordelt_layer_allowed folder out)
  foreach(line IN LISTS ordelt_layer_lines)
    if(line MATCHES "^${folder}:(.*)$")
      string(STRIP "${CMAKE_MATCH_1}" deps)
      separate_arguments(deps UNIX_COMMAND "${deps}")
      set(${out} ${folder} ${deps} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "cmake/layers.txt has no line for ${folder}")
endfunction()

# The library of a layer: ordelt_shell_gtk for shell/gtk.
function(ordelt_layer_target folder out)
  string(REPLACE "/" "_" name "${folder}")
  set(${out} ordelt_${name} PARENT_SCOPE)
endfunction()

# ordelt_layer(FOLDER SOURCES <files...> [LIBS <third-party targets...>])
function(ordelt_layer folder)
  cmake_parse_arguments(PARSE_ARGV 1 layer "" "" "SOURCES;LIBS")
  ordelt_layer_allowed(${folder} allowed)
  ordelt_layer_target(${folder} target)
  set(view "${CMAKE_BINARY_DIR}/include-views/${target}")
  file(REMOVE_RECURSE "${view}")
  foreach(dep IN LISTS allowed)
    # Headers of the folder itself, not of its subfolders: those are layers of their own.
    file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${dep}/*.hpp")
    file(MAKE_DIRECTORY "${view}/${dep}")
    foreach(header IN LISTS headers)
      get_filename_component(name "${header}" NAME)
      file(CREATE_LINK "${header}" "${view}/${dep}/${name}" SYMBOLIC)
    endforeach()
  endforeach()

  add_library(${target} STATIC ${layer_SOURCES})
  target_include_directories(${target} PRIVATE "${view}")
  list(REMOVE_AT allowed 0)
  foreach(dep IN LISTS allowed)
    ordelt_layer_target(${dep} dep_target)
    target_link_libraries(${target} PUBLIC ${dep_target})
  endforeach()
  target_link_libraries(${target} PUBLIC ${layer_LIBS})
endfunction()
