# The browser build: `cmake --build build --target web` writes the static
# page and module to build/web/. It is a separate CMake project under
# Emscripten (web/CMakeLists.txt), configured on first use, so the default
# build needs no Emscripten. The library's own source list is handed down:
# the browser module compiles the same files, less the x86 kernels.
find_program(FRACENHANCE_EMCMAKE emcmake)
get_target_property(fracenhance_core_sources fracenhance_core SOURCES)
list(FILTER fracenhance_core_sources EXCLUDE REGEX "/kernels/(sse2|avx2)\\.cpp$")
list(JOIN fracenhance_core_sources "|" fracenhance_web_sources)
set(fracenhance_web_build ${PROJECT_BINARY_DIR}/web-build)
if(FRACENHANCE_EMCMAKE)
  # Debian's Emscripten finds its optimizer's JavaScript modules through
  # NODE_PATH.
  add_custom_target(web
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs
            ${FRACENHANCE_EMCMAKE} ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR}/web -B ${fracenhance_web_build}
            -DCMAKE_BUILD_TYPE=Release "-DFRACENHANCE_SOURCES=${fracenhance_web_sources}"
            -DFRACENHANCE_CODE=${src} -DFRACENHANCE_WEB_OUT=${PROJECT_BINARY_DIR}/web
            -DFRACENHANCE_VERSION=${PROJECT_VERSION}
    COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs ${CMAKE_COMMAND} --build ${fracenhance_web_build}
    COMMENT "Building the browser module and page in ${PROJECT_BINARY_DIR}/web"
    VERBATIM USES_TERMINAL)
else()
  add_custom_target(web
    COMMAND ${CMAKE_COMMAND} -E echo "The browser build needs Emscripten: apt-get install emscripten"
    COMMAND ${CMAKE_COMMAND} -E false
    VERBATIM)
endif()
