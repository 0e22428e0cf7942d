# Turns the signed pre-boot image file into a C++ source holding its bytes.
# cmake -DIMAGE=<file> -DSIZE=<bytes> -DOUT=<source> -P embed_boot_image.cmake
file(SIZE ${IMAGE} actual)
if(NOT actual EQUAL SIZE)
    message(FATAL_ERROR "pre-boot image is ${actual} bytes, not ${SIZE}")
endif()
file(READ ${IMAGE} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp
"// Generated from the signed pre-boot image; do not edit.\n"
"#include \"core/alg_module.h\"\n"
"extern \"C\" const std::uint8_t vxalg_boot_image[vxalg::BOOT_IMAGE_BYTES] = {\n"
"${bytes}};\n")
file(RENAME ${OUT}.tmp ${OUT})
