/* Language resources in an ELF file whose constructor would leave a marker:
   opened as a data file, it must never run. */
#include <stdio.h>
#include <stdlib.h>

__attribute__((constructor)) static void leave_marker(void) {
    const char* path = getenv("VXUI_MARKER");
    FILE* file = path ? fopen(path, "w") : NULL;
    if (file) fclose(file);
}
