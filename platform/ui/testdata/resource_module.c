/* A module with resources of its own (module.vxrc). */
int vxui_resource_module_present(void) { return 1; }
