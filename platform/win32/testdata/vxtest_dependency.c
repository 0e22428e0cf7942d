/* A library a test module depends on; found beside the module through its
   run path, as the system's modules find theirs. */

int vxtest_dependency_value(void) { return 7; }
