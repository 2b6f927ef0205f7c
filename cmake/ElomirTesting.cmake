# Sanitized code runs about three times slower than the normal build.
if(ELOMIR_ADDRESS_SANITIZER)
  set(ELOMIR_TEST_TIMEOUT 1800)
  # Mesa unloads its software GL driver when the display closes, and what the driver
  # still holds then looks leaked from an unknown module, out of reach of any suppression.
  # Loaded first, it stays mapped and LeakSanitizer sees its memory as reachable.
  find_file(ELOMIR_MESA_SOFTWARE_DRIVER swrast_dri.so
    PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri NO_DEFAULT_PATH)
else()
  set(ELOMIR_TEST_TIMEOUT 600)
endif()

# elomir_add_test(<name> SOURCES <files...> LIBRARIES <targets...> [LABELS <labels...>])
# One QtTest executable, run by ctest under the test session (Xvfb, D-Bus, keyring).
function(elomir_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test elomir_test_support ${ARG_LIBRARIES})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ELOMIR_TEST_TIMEOUT} LABELS "${ARG_LABELS}"
    ENVIRONMENT "ELOMIR_SCREENSHOT_DIR=${ELOMIR_SCREENSHOT_DIR};QT_QUICK_BACKEND=software")
  if(ELOMIR_ADDRESS_SANITIZER AND ELOMIR_MESA_SOFTWARE_DRIVER)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "LD_PRELOAD=set:${ELOMIR_MESA_SOFTWARE_DRIVER}"
      "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  endif()
  # QtTest's own limit per test function is ctest's for the whole test: a function that
  # reconstructs several captures on a loaded machine outlasts QtTest's five minutes.
  math(EXPR function_timeout_ms "${ELOMIR_TEST_TIMEOUT} * 1000")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "QTEST_FUNCTION_TIMEOUT=${function_timeout_ms}")
  # Chromium inside Qt WebEngine deletes some of its objects through a base of another
  # size when a page closes; AddressSanitizer's type check cannot be suppressed by
  # library, so it is off for the tests that host web pages, and on everywhere else.
  if(ELOMIR_ADDRESS_SANITIZER AND "Qt6::WebEngineQuick" IN_LIST ARG_LIBRARIES)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_append::new_delete_type_mismatch=0")
  endif()
endfunction()
