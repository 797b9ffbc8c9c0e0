# Delay-loading for the Windows DLLs the programs import that are not among Windows' "known
# DLLs". The loader looks for such a DLL in the program's folder and the current folder before
# System32, before main has run; delay-loaded, it is loaded on its first call instead, from
# System32 (updater/platform/system_libraries_windows.cpp). scripts/windows/check-imports.sh refuses a
# program that imports one of them at start-up.
#
# For each DLL a delay-loading import library is made with dlltool, from the names the mingw-w64
# import library exports, under the import library's own name in a folder that the programs' link
# searches first: every -lbcrypt and -lcrypt32 on their link line, libcurl's included, takes it.
set(TOLLIVANE_DELAYED_DLLS bcrypt crypt32)
set(TOLLIVANE_DELAYED_IMPORT_DIR ${CMAKE_BINARY_DIR}/delayed-imports)

find_program(TOLLIVANE_DLLTOOL ${TOLLIVANE_MINGW_TRIPLET}-dlltool REQUIRED)
find_program(TOLLIVANE_NM ${TOLLIVANE_MINGW_TRIPLET}-nm REQUIRED)
file(MAKE_DIRECTORY ${TOLLIVANE_DELAYED_IMPORT_DIR})
foreach(dll ${TOLLIVANE_DELAYED_DLLS})
  find_library(TOLLIVANE_IMPORT_LIBRARY_${dll} NAMES lib${dll}.a REQUIRED)
  set(import_library ${TOLLIVANE_IMPORT_LIBRARY_${dll}})
  set(definitions ${TOLLIVANE_DELAYED_IMPORT_DIR}/${dll}.def)
  set(delayed_library ${TOLLIVANE_DELAYED_IMPORT_DIR}/lib${dll}.a)
  # The import library's exports are its __imp_ symbols; the .def lists them under the DLL's name.
  execute_process(COMMAND ${TOLLIVANE_NM} -g ${import_library}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOLLIVANE_NM} cannot read ${import_library}: ${failed}")
  endif()
  string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" exports "${symbols}")
  list(TRANSFORM exports REPLACE "^ I __imp_" "")
  list(REMOVE_DUPLICATES exports)
  list(SORT exports)
  list(JOIN exports "\n" exports)
  # Written only when it changes, so that an unchanged list makes nothing again.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/delayed-imports.def.in ${definitions} @ONLY)
  # dlltool names the library's symbols after the output's path as given, and its work files
  # after --temp-prefix rather than its process id: with names relative to the library's folder,
  # the library is the same in every build tree (the linker orders the import data by those
  # names, so a path in them would move bytes of the program).
  add_custom_command(
    OUTPUT ${delayed_library}
    COMMAND ${TOLLIVANE_DLLTOOL} -d ${dll}.def --output-delaylib lib${dll}.a
            --temp-prefix ${dll}-delayed
    DEPENDS ${definitions}
    WORKING_DIRECTORY ${TOLLIVANE_DELAYED_IMPORT_DIR}
    COMMENT "Making the delay-loading import library of ${dll}.dll"
    VERBATIM)
  list(APPEND TOLLIVANE_DELAYED_IMPORT_LIBRARIES ${delayed_library})
endforeach()
add_custom_target(delayed_imports DEPENDS ${TOLLIVANE_DELAYED_IMPORT_LIBRARIES})

# Links `program` against the delay-loading import libraries in place of the usual ones. The
# folder is named relative to the build tree, where the link runs: the linker orders import data
# of the same section by the name of the library it came from, so an absolute path would sort
# these libraries before or after Windows' own depending on the folder, and move the program's
# bytes.
file(RELATIVE_PATH TOLLIVANE_DELAYED_IMPORT_LINK_DIR ${CMAKE_BINARY_DIR}
  ${TOLLIVANE_DELAYED_IMPORT_DIR})
function(tollivane_delay_load program)
  add_dependencies(${program} delayed_imports)
  target_link_options(${program} PRIVATE -L${TOLLIVANE_DELAYED_IMPORT_LINK_DIR})
  set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${TOLLIVANE_DELAYED_IMPORT_LIBRARIES})
endfunction()
