# Helpers shared by every program folder.
#
# suite_program(NAME [SOURCE file] [LIBS ...] [DEST dir] [NOINSTALL])
#   One executable per program. SOURCE defaults to NAME.cpp in the current
#   folder. The program's source path as the suite reports it in assertion
#   texts ("tests/bo_smoke") is passed as SUITE_SOURCE_PATH.
function(suite_program name)
  cmake_parse_arguments(P "NOINSTALL" "SOURCE;DEST" "LIBS" ${ARGN})
  if(NOT P_SOURCE)
    set(P_SOURCE "${name}.cpp")
  endif()
  add_executable(${name} ${P_SOURCE})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${P_SOURCE}")
  string(REGEX REPLACE "\\.[^./]*$" "" rel "${rel}")
  target_compile_definitions(${name} PRIVATE SUITE_SOURCE_PATH="${rel}")
  if(NOT P_NOINSTALL)
    if(NOT P_DEST)
      set(P_DEST "${CMAKE_INSTALL_BINDIR}")
    endif()
    install(TARGETS ${name} RUNTIME DESTINATION "${P_DEST}")
  endif()
endfunction()

# Adds the platform subfolders that exist.
function(suite_add_existing_subdirs)
  foreach(dir ${ARGN})
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
