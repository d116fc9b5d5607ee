# Extra build and install rules of the print administration commands.

# queue_toggle is one program under eight names: the name it runs under picks
# the operation. The other seven are symbolic links to it, in the build tree
# (next to the program) and in the installed tree.
set(QUEUE_TOGGLE_NAMES accept reject enable disable queue_reject queue_enable queue_disable)
if(TARGET queue_toggle)
  foreach(name ${QUEUE_TOGGLE_NAMES})
    add_custom_command(TARGET queue_toggle POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink queue_toggle "$<TARGET_FILE_DIR:queue_toggle>/${name}"
      VERBATIM)
  endforeach()
  install(CODE "
    if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
      set(_dir \"\$ENV{DESTDIR}${CMAKE_INSTALL_BINDIR}\")
    else()
      set(_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    endif()
    foreach(_name ${QUEUE_TOGGLE_NAMES})
      message(STATUS \"Installing: \${_dir}/\${_name} -> queue_toggle\")
      file(CREATE_LINK queue_toggle \"\${_dir}/\${_name}\" SYMBOLIC)
    endforeach()")
endif()

# The SAMBA export helper that liblumo's lumoAdminExportSamba runs (found on
# PATH as lumo-smb-export, or named by LUMO_SMB_TOOL).
if(EXISTS "${PROJECT_SOURCE_DIR}/platform/lumo/smb/lumo_smb_export.cpp")
  add_executable(lumo-smb-export "${PROJECT_SOURCE_DIR}/platform/lumo/smb/lumo_smb_export.cpp")
  install(TARGETS lumo-smb-export RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

# The administration commands' tests, until qa/CMakeLists.txt lists them.
if(EXISTS "${PROJECT_SOURCE_DIR}/qa/print_admin/CMakeLists.txt")
  file(READ "${PROJECT_SOURCE_DIR}/qa/CMakeLists.txt" _qa_lists)
  if(NOT _qa_lists MATCHES "print_admin")
    add_subdirectory("${PROJECT_SOURCE_DIR}/qa/print_admin" "${PROJECT_BINARY_DIR}/qa/print_admin")
  endif()
endif()
