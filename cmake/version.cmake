# Writes the version header from the VERSION file and the checkout's commit.
file(READ ${SOURCE_DIR}/VERSION version)
string(STRIP "${version}" version)
execute_process(COMMAND git rev-parse HEAD
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
set(content "#pragma once\n#define BRINDLOW_VERSION \"${version}\"\n#define BRINDLOW_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUTPUT} "${content}")
endif()
