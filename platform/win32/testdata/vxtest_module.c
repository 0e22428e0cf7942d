/* A tiny loadable module for the module-loading tests: copied under Windows
   names (VXTEST.DLL) into a test folder and loaded from there. */

int vxtest_answer(void) { return 42; }

static int loads;
int vxtest_count_load(void) { return ++loads; }
