# The browsers' Local Network Access policy for the bridge's allowed origins.
#
# Chrome and Edge (142 and later) ask the person at the till before a page of
# a public origin may call 127.0.0.1; the policy grants that ahead of time to
# the listed origins. Both installers write it from PEXOLIN_ALLOWED_ORIGINS.

# The origins of the list that need the policy: every one but loopback ones
# (localhost, 127.0.0.0/8, [::1]), whose pages browsers never ask about. Each
# must be a bare origin, scheme://host[:port], or the configuration fails: a
# path or a stray character would make the browsers ignore the whole list.
function(pexolin_public_origins out)
    set(result)
    foreach(origin IN LISTS ARGN)
        if(NOT origin MATCHES "^[a-z][a-z0-9+.-]*://([A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\])(:[0-9]+)?$")
            message(FATAL_ERROR "PEXOLIN_ALLOWED_ORIGINS: '${origin}' is not an origin (scheme://host[:port])")
        endif()
        if(origin MATCHES "^[a-z][a-z0-9+.-]*://(localhost|127\\.[0-9.]+|\\[::1\\])(:[0-9]+)?$")
            continue()
        endif()
        list(APPEND result ${origin})
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# Writes the managed-policy file that Chromium and Chrome read on Linux
# (/etc/chromium/policies/managed, /etc/opt/chrome/policies/managed) for the
# given origins. Sets ${has_policy} to whether any origin needs it.
function(pexolin_chromium_policy_file output has_policy)
    pexolin_public_origins(origins ${ARGN})
    set(items)
    foreach(origin IN LISTS origins)
        list(APPEND items "\"${origin}\"")
    endforeach()
    list(JOIN items ", " joined)
    file(WRITE ${output} "{\n  \"LocalNetworkAccessAllowedForUrls\": [${joined}]\n}\n")
    if(origins)
        set(${has_policy} TRUE PARENT_SCOPE)
    else()
        set(${has_policy} FALSE PARENT_SCOPE)
    endif()
endfunction()
