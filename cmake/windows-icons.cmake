# The programs' application icons for the Windows build. Each edition's picture is drawn into the
# build tree by programs/icons/draw_icon.cpp, which is compiled for the build machine (not for
# Windows) with the host's own C++ compiler, and reaches the program through its .rc file as the
# icon group "MAINICON".
find_program(TOLLIVANE_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(TOLLIVANE_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(TOLLIVANE_DRAW_ICON ${TOLLIVANE_ICON_DIR}/draw_icon)
add_custom_command(
  OUTPUT ${TOLLIVANE_DRAW_ICON}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLLIVANE_ICON_DIR}
  COMMAND ${TOLLIVANE_HOST_CXX} -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror
          -o ${TOLLIVANE_DRAW_ICON} ${CMAKE_SOURCE_DIR}/programs/icons/draw_icon.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/programs/icons/draw_icon.cpp
  COMMENT "Building the icon generator for the build machine"
  VERBATIM)
add_custom_target(icon_generator DEPENDS ${TOLLIVANE_DRAW_ICON})

# Gives `program` (a name of programs/programs.txt, e.g. release-updater) its edition's icon, the
# picture draw_icon makes for the name without "-updater": draws <build>/icons/<program>.ico and
# lets the program's .rc file (made by tollivane_add_resources, called first) find it.
function(tollivane_add_icon program)
  string(REPLACE "-updater" "" edition ${program})
  set(icon ${TOLLIVANE_ICON_DIR}/${program}.ico)
  add_custom_command(
    OUTPUT ${icon}
    COMMAND ${TOLLIVANE_DRAW_ICON} ${edition} ${icon}
    DEPENDS ${TOLLIVANE_DRAW_ICON}
    COMMENT "Drawing the icon of ${program}"
    VERBATIM)
  add_custom_target(${program}_icon DEPENDS ${icon})
  add_dependencies(${program}_icon icon_generator)
  add_dependencies(${program} ${program}_icon)
  set(rc ${TOLLIVANE_RESOURCE_DIR}/${program}.rc)
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${icon})
  set_property(SOURCE ${rc} APPEND PROPERTY INCLUDE_DIRECTORIES ${TOLLIVANE_ICON_DIR})
endfunction()
