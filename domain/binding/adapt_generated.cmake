# Run by the build after soapcpp2: adapts two reading rules of the generated
# code to the binding's. Every element that no member takes is skipped, also
# one with a "SOAP-ENV:" prefix (the generated skipper refuses those, and with
# namespaces ignored it would refuse every prefixed element), and xsi:nil has
# no effect on an optional element: it is read like an empty one.
# Usage: cmake -DFILE=<soapC.cpp> -P adapt_generated.cmake
file(READ ${FILE} text)

function(adapt from to)
    string(REPLACE "${from}" "${to}" adapted "${text}")
    if(adapted STREQUAL text)
        message(FATAL_ERROR "adapt_generated: '${from}' not found in ${FILE}")
    endif()
    set(text "${adapted}" PARENT_SCOPE)
endfunction()

adapt([[ || !soap_match_tag(soap, soap->tag, "SOAP-ENV:"))]] [[)]])
adapt([[if (!soap->null && *soap->href != '#')]] [[if (*soap->href != '#')]])
file(WRITE ${FILE} "${text}")
