# elomir_add_test(<name> SOURCES <files...> LIBRARIES <targets...> [LABELS <labels...>])
# One QtTest executable, run by ctest under the test session (Xvfb, D-Bus, keyring).
function(elomir_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test elomir_test_support ${ARG_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS "${ARG_LABELS}"
    ENVIRONMENT "ELOMIR_SCREENSHOT_DIR=${ELOMIR_SCREENSHOT_DIR};QT_QUICK_BACKEND=software")
endfunction()
