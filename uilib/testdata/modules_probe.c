/* A module the modules dialog lists: loaded by path, with a version block
   whose first translation lacks "ProductName". */

int vxui_modules_probe(void) { return 1; }
