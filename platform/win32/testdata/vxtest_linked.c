/* A library the test program is linked with at load time, as hosts are
   linked with the user interface library. */

int vxtest_linked_value(void) { return 11; }
