# The Windows build (mingw-w64) uses the system's own libraries where it has
# them: WIC for pictures (but WebP, see below), WinHTTP for downloads, SetupAPI
# and WinUSB for USB, the comm API for serial ports, winspool and WMI for the
# spooler. Boost and RapidJSON are header-only, so Debian's headers serve;
# they are linked into a folder of their own and passed with -isystem, because
# adding /usr/include would let every other Linux header shadow mingw's.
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

# The few C libraries the system lacks (the WebP decoder, and the previews'
# PNG encoder and QR symbols) come from the Debian
# suite's own source packages, built for mingw-w64 once per build directory
# by scripts/windows-libraries; nothing of them is kept in the repository.
set(PEXOLIN_WINDOWS_LIBRARIES ${CMAKE_BINARY_DIR}/windows-libraries)
string(TIMESTAMP started "%s")
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows-libraries ${PEXOLIN_WINDOWS_LIBRARIES} RESULT_VARIABLE built)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "The Windows libraries could not be built from Debian's sources (see above)")
endif()
string(TIMESTAMP finished "%s")
math(EXPR seconds "${finished} - ${started}")
file(STRINGS ${PEXOLIN_WINDOWS_LIBRARIES}/versions.txt versions)
list(JOIN versions ", " versions)
message(STATUS "Windows libraries from Debian sources: ${versions} (${seconds} s)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/scripts/windows-libraries ${PEXOLIN_WINDOWS_LIBRARIES}/versions.txt)

function(pexolin_windows_library target)
    add_library(${target} STATIC IMPORTED)
    set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${PEXOLIN_WINDOWS_LIBRARIES}/prefix/lib/lib${target}.a)
    target_include_directories(${target} SYSTEM INTERFACE ${PEXOLIN_WINDOWS_LIBRARIES}/prefix/include)
endfunction()
pexolin_windows_library(webpdecoder)
pexolin_windows_library(webpdemux)
target_link_libraries(webpdemux INTERFACE webpdecoder)
pexolin_windows_library(z)
pexolin_windows_library(spng)
target_compile_definitions(spng INTERFACE SPNG_STATIC)
target_link_libraries(spng INTERFACE z)
pexolin_windows_library(qrencode)
target_link_libraries(qrencode INTERFACE Threads::Threads)
