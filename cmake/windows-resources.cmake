# The Windows version details and application manifest of the programs. Each program's .rc file is
# made in the build tree from programs/program.rc.in with the program's name and description from
# programs/programs.txt; it includes programs/program-details.rc, which builds both resources from
# the project's version number (in the generated program-version.h) and
# programs/updater.manifest.in.
set(TOLLIVANE_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
configure_file(${CMAKE_SOURCE_DIR}/cmake/program-version.h.in
  ${TOLLIVANE_RESOURCE_DIR}/program-version.h @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/programs/updater.manifest.in
  ${TOLLIVANE_RESOURCE_DIR}/updater.manifest @ONLY)

# Makes the .rc file of `program` (<build>/resources/<program>.rc), adds it to the program, lets
# it find the shared resource file, the version and the manifest, and rebuilds it when any of them
# changes (windres reports no dependencies of its own).
function(tollivane_add_resources program)
  set(rc ${TOLLIVANE_RESOURCE_DIR}/${program}.rc)
  set(PROGRAM_NAME ${program})
  set(PROGRAM_DESCRIPTION "${TOLLIVANE_DESCRIPTION_${program}}")
  configure_file(${CMAKE_SOURCE_DIR}/programs/program.rc.in ${rc} @ONLY)
  target_sources(${program} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES
    ${CMAKE_SOURCE_DIR}/programs ${TOLLIVANE_RESOURCE_DIR})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS
    ${CMAKE_SOURCE_DIR}/programs/program-details.rc
    ${TOLLIVANE_RESOURCE_DIR}/program-version.h
    ${TOLLIVANE_RESOURCE_DIR}/updater.manifest)
endfunction()
