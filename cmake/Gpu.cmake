# GPU program and GPU test helpers.
#
# suite_gpu_test_program(NAME [SOURCE file] [LIBS ...])
#   A GPU test program: linked with libvaro (and LIBS), installed to the
#   GPU test directory, and listed in the suite manifest that gpu-suite
#   reads (<build>/gpu-suite.manifest; the installed tree has its own).
#
# suite_gpu_model_test(NAME PROGRAM target
#                      [MACHINE name] [FAULTS name...] [ARGS arg...]
#                      [STATUS n] [EXPECT regex...] [REJECT regex...]
#                      [STDOUT text] [REPORT key=value...] [ENV name=value...]
#                      [TIMEOUT seconds] [LABELS label...] [NO_MODEL] [ROOT])
#   A CTest test (label "gpu") that runs PROGRAM on the device model
#   (drm-model run) with ARGS, then checks the exit status (default 0), that
#   every EXPECT regex matches a line of the output (standard output and
#   error together), that no REJECT regex does, that standard output is
#   exactly STDOUT (\n for line ends) when given, and that the model's
#   report has every key=value line of REPORT. ENV sets environment
#   variables for the program (default TIMEOUT 120). NO_MODEL runs the program
#   without the model and without any device (an empty /dev/dri in a
#   private mount namespace when the machine has one).
#   Tests that need the model are only defined once the drm-model target
#   exists. ROOT skips the test (77) unless it runs as root.

# suite_gpu_benchmark(NAME ARGS arg... [LIBS ...])
#   A GPU micro-benchmark (benchmarks/): built and installed as a test
#   program, and listed in the manifest with ARGS, its short form, which the
#   suite runs once as a single test (a benchmark has no subtests to list).

set(SUITE_GPU_MANIFEST "${CMAKE_BINARY_DIR}/gpu-suite.manifest")
set(SUITE_GPU_INSTALLED_MANIFEST "${CMAKE_INSTALL_PREFIX}/${SUITE_LIBEXECDIR}/gpu-suite.manifest")
set(SUITE_GPU_TEST_DRIVER "${CMAKE_CURRENT_LIST_DIR}/../qa/gpu/run_gpu_test.sh")
set_property(GLOBAL PROPERTY SUITE_GPU_PROGRAMS "")

function(suite_gpu_test_program name)
  cmake_parse_arguments(P "" "SOURCE" "LIBS" ${ARGN})
  set(source_arg)
  if(P_SOURCE)
    set(source_arg SOURCE ${P_SOURCE})
  endif()
  suite_program(${name} ${source_arg} LIBS varo ${P_LIBS} DEST "${SUITE_GPU_TESTDIR}")
  set_property(GLOBAL APPEND PROPERTY SUITE_GPU_PROGRAMS ${name})
endfunction()

function(suite_gpu_benchmark name)
  cmake_parse_arguments(P "" "" "ARGS;LIBS" ${ARGN})
  suite_program(${name} LIBS varo ${P_LIBS} DEST "${SUITE_GPU_TESTDIR}")
  string(REPLACE ";" " " args "${P_ARGS}")
  set_property(GLOBAL APPEND PROPERTY SUITE_GPU_PROGRAMS ${name})
  set_property(GLOBAL PROPERTY SUITE_GPU_ARGS_${name} "\t${args}")
endfunction()

# Writes the manifests once every folder has been read: one program a line,
# "name<TAB>path", a benchmark's with "<TAB>arguments" after it.
function(_suite_gpu_write_manifests)
  get_property(programs GLOBAL PROPERTY SUITE_GPU_PROGRAMS)
  set(build "")
  set(installed "")
  foreach(p IN LISTS programs)
    get_property(args GLOBAL PROPERTY SUITE_GPU_ARGS_${p})
    string(APPEND build "${p}\t$<TARGET_FILE:${p}>${args}\n")
    string(APPEND installed "${p}\t${CMAKE_INSTALL_PREFIX}/${SUITE_GPU_TESTDIR}/${p}${args}\n")
  endforeach()
  file(GENERATE OUTPUT "${SUITE_GPU_MANIFEST}" CONTENT "${build}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/gpu-suite.manifest.installed" CONTENT "${installed}")
  install(FILES "${CMAKE_BINARY_DIR}/gpu-suite.manifest.installed"
          DESTINATION "${SUITE_LIBEXECDIR}" RENAME gpu-suite.manifest)
endfunction()
cmake_language(DEFER CALL _suite_gpu_write_manifests)

function(suite_gpu_model_test name)
  cmake_parse_arguments(T "NO_MODEL;ROOT" "PROGRAM;MACHINE;STATUS;STDOUT;TIMEOUT"
                        "FAULTS;ARGS;EXPECT;REJECT;REPORT;ENV;LABELS" ${ARGN})
  if(NOT T_PROGRAM)
    message(FATAL_ERROR "suite_gpu_model_test(${name}): PROGRAM is required")
  endif()
  set(cmd bash "${SUITE_GPU_TEST_DRIVER}")
  if(T_NO_MODEL)
    list(APPEND cmd --no-model)
  else()
    if(NOT TARGET drm-model)
      message(STATUS "GPU test ${name} needs the device model (drm-model); not defined")
      return()
    endif()
    list(APPEND cmd --model "$<TARGET_FILE:drm-model>")
  endif()
  if(T_MACHINE)
    list(APPEND cmd --machine "${T_MACHINE}")
  endif()
  foreach(f IN LISTS T_FAULTS)
    list(APPEND cmd --fault "${f}")
  endforeach()
  if(NOT DEFINED T_STATUS)
    set(T_STATUS 0)
  endif()
  list(APPEND cmd --status "${T_STATUS}")
  foreach(e IN LISTS T_EXPECT)
    list(APPEND cmd --expect "${e}")
  endforeach()
  foreach(e IN LISTS T_REJECT)
    list(APPEND cmd --reject "${e}")
  endforeach()
  if(DEFINED T_STDOUT)
    list(APPEND cmd --stdout "${T_STDOUT}")
  endif()
  foreach(r IN LISTS T_REPORT)
    list(APPEND cmd --report-key "${r}")
  endforeach()
  foreach(e IN LISTS T_ENV)
    list(APPEND cmd --env "${e}")
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(T_ROOT)
    list(APPEND cmd --root)
  endif()
  list(APPEND cmd -- "$<TARGET_FILE:${T_PROGRAM}>" ${T_ARGS})
  add_test(NAME gpu.${name} COMMAND ${cmd})
  set_tests_properties(gpu.${name} PROPERTIES LABELS "gpu;${T_LABELS}" TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
endfunction()

# The source line (1-based) of the first occurrence of TEXT in FILE, in VAR.
function(suite_gpu_source_line var file text)
  file(READ "${file}" content)
  string(FIND "${content}" "${text}" pos)
  if(pos EQUAL -1)
    message(FATAL_ERROR "suite_gpu_source_line: '${text}' not found in ${file}")
  endif()
  string(SUBSTRING "${content}" 0 ${pos} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines n)
  math(EXPR n "${n} + 1")
  set(${var} ${n} PARENT_SCOPE)
endfunction()
