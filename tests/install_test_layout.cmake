# Installs the build into PREFIX and copies the Python packages found in the
# folder PACKAGES into the installed resource directory's esptool folder.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    OUTPUT_QUIET
    RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
file(COPY "${PACKAGES}/" DESTINATION "${PREFIX}/share/skarvel/esptool"
     PATTERN "__pycache__" EXCLUDE
     PATTERN "tests" EXCLUDE)
# As an installation's own bundle is: bytecode compiled, checked by hash.
if(PYTHON)
    execute_process(
        COMMAND "${CMAKE_COMMAND}" -E env --unset=PYTHONPYCACHEPREFIX
                "${PYTHON}" -m compileall -q --invalidation-mode unchecked-hash
                "${PREFIX}/share/skarvel/esptool"
        OUTPUT_QUIET
        RESULT_VARIABLE compiled)
    if(NOT compiled EQUAL 0)
        message(FATAL_ERROR "compileall failed: ${compiled}")
    endif()
endif()
