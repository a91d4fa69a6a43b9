# Builds the page in UI_DIR into OUT_DIR: npm ci when its packages are missing or stale, then the
# page's own build with the output folder moved into the build tree.
#   cmake -DUI_DIR=… -DOUT_DIR=… -DNPM=… -DSTAMP=… -P build_page.cmake
execute_process(COMMAND ${NPM} ls --depth=0 WORKING_DIRECTORY ${UI_DIR}
                RESULT_VARIABLE ls_rc OUTPUT_QUIET ERROR_QUIET)
if(NOT ls_rc EQUAL 0)
  message(STATUS "page: installing its packages (npm ci)")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE ci_rc)
  if(NOT ci_rc EQUAL 0)
    message(FATAL_ERROR "page: npm ci failed")
  endif()
endif()
execute_process(COMMAND ${NPM} run build -- --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE build_rc)
if(NOT build_rc EQUAL 0)
  message(FATAL_ERROR "page: npm run build failed")
endif()
if(NOT EXISTS ${OUT_DIR}/index.html)
  message(FATAL_ERROR "page: the build wrote no index.html into ${OUT_DIR}")
endif()
file(TOUCH ${STAMP})
