# Writes a C++ source that carries every file under PAGE_DIR (may be empty or missing) through
# the assembler's .incbin, which is far faster than spelling fonts out as byte arrays.
# Inputs: PAGE_DIR, OUTPUT.
set(files "")
if(PAGE_DIR AND IS_DIRECTORY "${PAGE_DIR}")
  file(GLOB_RECURSE files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
  list(SORT files)
endif()

set(asm "")
set(decls "")
set(entries "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${PAGE_DIR}/${rel}")
  if(abs MATCHES "[\"\\\\]")
    message(FATAL_ERROR "page file path holds a quote or backslash: ${abs}")
  endif()
  set(abs_escaped "${abs}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"ordelt_page_${index}_begin:\\n\"\n    \".incbin \\\"${abs_escaped}\\\"\\n\"\n    \"ordelt_page_${index}_end:\\n\"\n")
  string(APPEND decls "extern \"C\" const char ordelt_page_${index}_begin[];\nextern \"C\" const char ordelt_page_${index}_end[];\n")
  string(APPEND entries "      {\"${rel}\", std::string_view(ordelt_page_${index}_begin, static_cast<std::size_t>(ordelt_page_${index}_end - ordelt_page_${index}_begin))},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(src "// Generated at build time from the built page. Do not edit.\n#include <cstddef>\n#include <string_view>\n#include <vector>\n\n#include \"shell/page_files.hpp\"\n\n")
if(index GREATER 0)
  # PE's assembler has no section stack: its read-only data section is entered and left by name.
  string(APPEND src "#ifdef _WIN32\n#define ORDELT_PAGE_SECTION \".section .rdata,\\\"dr\\\"\\n\"\n#define ORDELT_PAGE_SECTION_END \".text\\n\"\n#else\n#define ORDELT_PAGE_SECTION \".pushsection .rodata\\n\"\n#define ORDELT_PAGE_SECTION_END \".popsection\\n\"\n#endif\n\n")
  string(APPEND src "__asm__(\n    ORDELT_PAGE_SECTION\n${asm}    ORDELT_PAGE_SECTION_END);\n\n${decls}\n")
endif()
string(APPEND src "namespace ordelt {\n\nconst std::vector<PageFile>& pageFiles() {\n  static const std::vector<PageFile> files{\n${entries}  };\n  return files;\n}\n\n}  // namespace ordelt\n")
file(WRITE "${OUTPUT}" "${src}")
