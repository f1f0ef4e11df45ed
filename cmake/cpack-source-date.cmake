# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it builds the package (CPACK_PROJECT_CONFIG_FILE): the
# times in the package are those of the sources, not of the build, unless
# SOURCE_DATE_EPOCH is set already; so the same sources give the same bytes
# with nothing exported.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND "${CPACK_CALC_SOURCE_DIR}/scripts/source-date.sh" "${CPACK_CALC_SOURCE_DIR}"
                  OUTPUT_VARIABLE calc_source_date COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^[0-9]+" calc_source_date "${calc_source_date}")
  set(ENV{SOURCE_DATE_EPOCH} "${calc_source_date}")
endif()
