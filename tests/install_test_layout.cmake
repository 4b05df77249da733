# Installs the build into PREFIX and puts the fixture tool packages into the
# installed resource directory's esptool folder.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    OUTPUT_QUIET
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(COPY "${FIXTURES}/" DESTINATION "${PREFIX}/share/skarvel/esptool")
