# Run by ctest after the discovered tests are defined (TEST_INCLUDE_FILES):
# the tests of this folder that take half a minute or more.
foreach(test IN LISTS talvo_app_tests_TESTS)
  if(test MATCHES "^ServerOnASoundCardTest\\.")
    set_tests_properties("${test}" PROPERTIES LABELS long COST 1000)
  endif()
endforeach()
