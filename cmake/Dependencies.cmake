find_package(Threads REQUIRED)

if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
    return()
endif()

find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED)

pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBSERIALPORT REQUIRED IMPORTED_TARGET libserialport)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
# Ticket previews: QR symbols, and the font drawn into the program at build time.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)

if(PEXOLIN_BUILD_TESTS)
    find_package(GTest REQUIRED)
    pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
    # Reads preview QR codes back; the test is skipped without it.
    pkg_check_modules(ZBAR IMPORTED_TARGET zbar)
endif()
if(PEXOLIN_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
if(PEXOLIN_BUILD_SHELL)
    pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
    pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
endif()
