/* A test module that needs vxtest_dependency from its own folder. */

int vxtest_dependency_value(void);

int vxtest_user_value(void) { return vxtest_dependency_value() * 6; }
