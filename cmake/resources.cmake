# Module resources: tools/vxrc compiles a resource source (platform/ui/README.md)
# into a blob; a module carries it in its ".vxrsrc" section, a language file
# is the blob alone.

# vx_add_resources(<target> <source>): embeds the compiled source in the
# target's file. The files the source's binary items name are dependencies.
function(vx_add_resources target source)
    get_filename_component(source ${source} ABSOLUTE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
    add_custom_command(OUTPUT ${out}.bin ${out}.cpp
        COMMAND vxrc ${source} ${out}.bin ${out}.cpp ${out}.d
        DEPENDS vxrc ${source}
        DEPFILE ${out}.d
        COMMENT "Compiling the resources of ${target}"
        VERBATIM)
    set_source_files_properties(${out}.cpp PROPERTIES OBJECT_DEPENDS ${out}.bin)
    target_sources(${target} PRIVATE ${out}.cpp)
endfunction()

# vx_add_language_file(<name> <source> <file>): a target <name> that writes
# the compiled source as the data-only file <file> (a .LNG).
function(vx_add_language_file name source file)
    get_filename_component(source ${source} ABSOLUTE)
    add_custom_command(OUTPUT ${file}
        COMMAND vxrc ${source} ${file} "" ${file}.d
        DEPENDS vxrc ${source}
        DEPFILE ${file}.d
        COMMENT "Compiling the language file ${file}"
        VERBATIM)
    add_custom_target(${name} DEPENDS ${file})
endfunction()
