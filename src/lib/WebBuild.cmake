# The page in web/ is built with npm + Vite inside the build tree: the sources
# are staged into ${PEXOLIN_WEB_STAGE}, `npm ci` installs the locked packages
# there (never into the source tree, which other build directories share), and
# each variant is built into its own dist directory.

find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(NODE_EXECUTABLE node REQUIRED)

set(PEXOLIN_WEB_SOURCE ${PROJECT_SOURCE_DIR}/web)
set(PEXOLIN_WEB_STAGE ${CMAKE_BINARY_DIR}/web)
set_property(GLOBAL APPEND PROPERTY JOB_POOLS pexolin_web=1)

file(GLOB_RECURSE pexolin_web_sources CONFIGURE_DEPENDS
    ${PEXOLIN_WEB_SOURCE}/src/*
    ${PEXOLIN_WEB_SOURCE}/public/*)
list(APPEND pexolin_web_sources
    ${PEXOLIN_WEB_SOURCE}/index.html
    ${PEXOLIN_WEB_SOURCE}/vite.config.ts
    ${PEXOLIN_WEB_SOURCE}/tsconfig.json)

add_custom_command(
    OUTPUT ${PEXOLIN_WEB_STAGE}/npm-ci.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PEXOLIN_WEB_STAGE}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PEXOLIN_WEB_SOURCE}/package.json ${PEXOLIN_WEB_SOURCE}/package-lock.json ${PEXOLIN_WEB_STAGE}/
    COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
    COMMAND ${CMAKE_COMMAND} -E touch ${PEXOLIN_WEB_STAGE}/npm-ci.stamp
    DEPENDS ${PEXOLIN_WEB_SOURCE}/package.json ${PEXOLIN_WEB_SOURCE}/package-lock.json
    WORKING_DIRECTORY ${PEXOLIN_WEB_STAGE}
    JOB_POOL pexolin_web
    COMMENT "Installing the page's npm packages (npm ci)")

add_custom_command(
    OUTPUT ${PEXOLIN_WEB_STAGE}/sources.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PEXOLIN_WEB_STAGE}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PEXOLIN_WEB_STAGE}/src ${PEXOLIN_WEB_STAGE}/public
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PEXOLIN_WEB_SOURCE}/src ${PEXOLIN_WEB_STAGE}/src
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PEXOLIN_WEB_SOURCE}/public ${PEXOLIN_WEB_STAGE}/public
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PEXOLIN_WEB_SOURCE}/index.html ${PEXOLIN_WEB_SOURCE}/vite.config.ts ${PEXOLIN_WEB_SOURCE}/tsconfig.json ${PEXOLIN_WEB_STAGE}/
    COMMAND ${CMAKE_COMMAND} -E touch ${PEXOLIN_WEB_STAGE}/sources.stamp
    DEPENDS ${pexolin_web_sources}
    COMMENT "Staging the page's sources")

# Type errors fail the build once, whatever the variants.
add_custom_command(
    OUTPUT ${PEXOLIN_WEB_STAGE}/typecheck.stamp
    COMMAND ${NODE_EXECUTABLE} node_modules/typescript/bin/tsc --noEmit -p tsconfig.json
    COMMAND ${CMAKE_COMMAND} -E touch ${PEXOLIN_WEB_STAGE}/typecheck.stamp
    DEPENDS ${PEXOLIN_WEB_STAGE}/npm-ci.stamp ${PEXOLIN_WEB_STAGE}/sources.stamp
    WORKING_DIRECTORY ${PEXOLIN_WEB_STAGE}
    JOB_POOL pexolin_web
    COMMENT "Type-checking the page")

# pexolin_web_dist(NAME ORIGIN OUT_VAR): builds the page for the administration
# origin ORIGIN into its own directory, returned in OUT_VAR.
function(pexolin_web_dist name origin out_var)
    set(dist ${CMAKE_BINARY_DIR}/web-dist/${name})
    add_custom_command(
        OUTPUT ${dist}/index.html
        COMMAND ${CMAKE_COMMAND} -E env VITE_ADMIN_ORIGIN=${origin} VITE_APP_VERSION=${PROJECT_VERSION}
                ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build --logLevel warn --emptyOutDir --outDir ${dist}
        DEPENDS ${PEXOLIN_WEB_STAGE}/typecheck.stamp ${PEXOLIN_WEB_STAGE}/sources.stamp ${PEXOLIN_WEB_STAGE}/npm-ci.stamp
        WORKING_DIRECTORY ${PEXOLIN_WEB_STAGE}
        JOB_POOL pexolin_web
        COMMENT "Building the page for ${origin} (${name})")
    set(${out_var} ${dist} PARENT_SCOPE)
endfunction()

# pexolin_embedded_assets(TARGET DIST): a library defining embeddedAssets() with
# every file of DIST, Brotli-compressed.
function(pexolin_embedded_assets target dist)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    add_custom_command(
        OUTPUT ${source}
        COMMAND pexolin-embed-assets ${dist} ${source}
        DEPENDS pexolin-embed-assets ${dist}/index.html
        COMMENT "Embedding ${dist}")
    add_library(${target} STATIC ${source})
    target_link_libraries(${target} PUBLIC pexolin_window)
endfunction()

# pexolin_stored_assets(TARGET DIST): the same table with every file stored as
# it is, written by a CMake script, for builds without the host tool (Windows).
function(pexolin_stored_assets target dist)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
    add_custom_command(
        OUTPUT ${source}
        COMMAND ${CMAKE_COMMAND} -DDIST=${dist} -DOUTPUT=${source} -P ${PROJECT_SOURCE_DIR}/src/lib/StoreAssets.cmake
        DEPENDS ${PROJECT_SOURCE_DIR}/src/lib/StoreAssets.cmake ${dist}/index.html
        COMMENT "Embedding ${dist} (stored)")
    add_library(${target} STATIC ${source})
    target_link_libraries(${target} PUBLIC pexolin_window)
endfunction()
