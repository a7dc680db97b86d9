set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 hides <expected> unless __cpp_concepts reports C++20's
    # conditionally trivial special members (P0848R3), which clang 16 implements
    # but does not announce (https://github.com/llvm/llvm-project/issues/57524;
    # clang 19 announces it, https://github.com/llvm/llvm-project/pull/87998).
    # FIXME: drop once the fuzz preset's clang is 19 or newer.
    add_compile_options(-Wno-macro-redefined -Wno-builtin-macro-redefined
                        "SHELL:-D__cpp_concepts=202002L")
endif()

set(PEXOLIN_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(PEXOLIN_SANITIZE)
    add_compile_options(-fsanitize=${PEXOLIN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${PEXOLIN_SANITIZE})
endif()

if(PEXOLIN_BUILD_FUZZERS)
    # Coverage for the code under test, not only for the fuzz drivers.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Rebuilds of other presets and other checkouts of the tree hit the cache:
# with the source folder as base, the compiler sees paths relative to the
# build folder, which are the same in every checkout.
find_program(PEXOLIN_CCACHE ccache)
if(PEXOLIN_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${PEXOLIN_CCACHE})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${PEXOLIN_CCACHE})
endif()
