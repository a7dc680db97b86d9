# The Windows build (mingw-w64) uses only the system's own libraries: WIC for
# pictures, WinHTTP for downloads, SetupAPI and WinUSB for USB, the comm API
# for serial ports, winspool and WMI for the spooler. Boost and RapidJSON are
# header-only, so Debian's headers serve; they are linked into a folder of
# their own and passed with -isystem, because adding /usr/include would let
# every other Linux header shadow mingw's.
set(PEXOLIN_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/linux-header-only)
file(MAKE_DIRECTORY ${PEXOLIN_WINDOWS_HEADERS})
foreach(library boost rapidjson)
    if(NOT EXISTS /usr/include/${library})
        message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps")
    endif()
    file(CREATE_LINK /usr/include/${library} ${PEXOLIN_WINDOWS_HEADERS}/${library} SYMBOLIC)
endforeach()

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${PEXOLIN_WINDOWS_HEADERS})
# Winsock needs Windows 10's declarations (AF_UNIX, SO_EXCLUSIVEADDRUSE and
# the rest), and Asio links Winsock itself only under MSVC.
target_compile_definitions(Boost::headers INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
set(RAPIDJSON_INCLUDE_DIR ${PEXOLIN_WINDOWS_HEADERS})

# Wide-character Windows API throughout; <windows.h> without its rarely used
# parts and without the min/max macros that break std::min.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# One .exe that needs nothing but the system: libstdc++, libgcc and
# winpthreads are linked in.
add_link_options(-static)
