#pragma once
// The module state: each module that links vx_mfc (a library, the console
// library, a test program) has its own, as a statically linked copy gives
// it: its instance handle, its current resource handle, its application
// object and its window map. So one module switching to its language file
// never changes another's resources. Nothing here needs a constructor to
// have run: the state is made on first use.

#include "win32/types.h"

class CWinApp;

// The module that holds this copy of the library: GetModuleHandleExW from an
// address inside it (the program, a module loaded through LoadLibraryW, or a
// library linked at load time).
HINSTANCE AfxGetInstanceHandle();

// Where this module's strings and dialogs come from: the instance handle
// until AfxSetResourceHandle sets another (a language file).
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE resource);

// The module's application object (the one CWinApp constructed in it), or
// null.
CWinApp* AfxGetApp();
