# Module signing: which private key signs the modules, where the client
# library's generated key header lives, and vx_sign_module(). The key and
# the header are made by tools/signer (see tools/README.md).

set(VX_SIGNING_KEY "" CACHE FILEPATH
    "PEM private DSA key (1024/160) that signs the modules; empty makes one in the build tree")

if(VX_SIGNING_KEY)
    get_filename_component(VX_SIGNING_KEY_FILE "${VX_SIGNING_KEY}" ABSOLUTE)
    if(NOT EXISTS "${VX_SIGNING_KEY_FILE}")
        message(FATAL_ERROR "VX_SIGNING_KEY: ${VX_SIGNING_KEY_FILE} does not exist")
    endif()
else()
    # Build trees are ignored by git and nothing installs this folder.
    set(VX_SIGNING_KEY_FILE ${CMAKE_BINARY_DIR}/signing/module-signing-key.pem)
endif()

set(VX_SIGNING_HEADER_DIR ${CMAKE_BINARY_DIR}/generated/signing)
set(VX_SIGNING_HEADER ${VX_SIGNING_HEADER_DIR}/vx_module_public_key.h)

# vx_sign_module(<target>): after every link of the target, append a type-1
# signature trailer made with the build's signing key. Call it in the
# folder that creates the target.
function(vx_sign_module target)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND $<TARGET_FILE:vxsign> sign --key ${VX_SIGNING_KEY_FILE} $<TARGET_FILE:${target}>
        COMMENT "Signing ${target}"
        VERBATIM)
    add_dependencies(${target} vx_signing_key)
endfunction()
