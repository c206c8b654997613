# `cmake --install` of a build into a scratch prefix: the program lands in bin and runs,
# its manual page in share/man/man1, and without INPUT it scans the sample installed
# beside it. Run by ctest as: cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f bin/zodemux share/man/man1/zodemux.1 share/zodemux/sample.ts)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/share/man/man1/zodemux.1 page)
foreach(word ".TH ZODEMUX 1" "EXIT STATUS" "\\-\\-packet\\-size" "scan [OPTIONS]")
  string(FIND "${page}" "${word}" at)
  if(at LESS 0)
    message(FATAL_ERROR "the manual page lacks '${word}'")
  endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=ZODEMUX_SAMPLE
  ${PREFIX}/bin/zodemux scan INPUT_FILE /dev/null
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "bundled sample ${PREFIX}/bin/../share/zodemux/sample.ts" named)
string(FIND "${out}" "2 services" scanned)
if(NOT rc EQUAL 0 OR named LESS 0 OR scanned LESS 0)
  message(FATAL_ERROR "the installed program did not scan its sample: ${rc}\n${out}\n${err}")
endif()
file(REMOVE_RECURSE ${PREFIX})
