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
