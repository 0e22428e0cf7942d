// The application object: start-up, language resources and shut-down.

#include "console_app.h"

#include "client_host.h"
#include "env/module_folder.h"
#include "manager/client_manager.h"
#include "mfc/controls.h"
#include "object_map.h"
#include "util/trace_scope.h"
#include "vxlx/error.h"
#include "vxlx/language_locator.h"
#include "win32/module.h"

namespace {

// Tried first in the language folder; then the module's own file name.
constexpr char16_t language_file_name[] = u"VxLxKrd.lng";

}  // namespace

IMPLEMENT_DYNAMIC(CVxLxKrdApp, CWinApp)

BEGIN_MESSAGE_MAP(CVxLxKrdApp, CWinApp)
END_MESSAGE_MAP()

// No application name: the title is string AFX_IDS_APP_TITLE. Nothing else
// happens here, the object being static in the plug-in.
CVxLxKrdApp::CVxLxKrdApp() : CWinApp(nullptr) {}

// The folder texts, then the monitor (which stops if still running), then the
// base; a host and manager still held (ExitInstance never ran) go first.
CVxLxKrdApp::~CVxLxKrdApp() {
    manager_.reset();
    host_.reset();
    drop_language_resources();
}

HINSTANCE CVxLxKrdApp::module_instance() const { return AfxGetInstanceHandle(); }

std::unique_ptr<vxlx::ClientManagerOps> CVxLxKrdApp::make_client_manager(
    VXLX_host& host, VXRDR_host& reader_host) {
    return std::make_unique<VXLX_client_manager>(host, reader_host);
}

BOOL CVxLxKrdApp::InitInstance() {
    VXLX_console_module().init(VXLX_console_object_map(), module_instance(),
                               &VXLX_console_type_library());
    if (!CWinApp::InitInstance()) return FALSE;
    load_language_resources();
    AfxOleInit();
    AfxInitRichEdit2();
    return make_client_objects() ? TRUE : FALSE;
}

// Steps 5 and 6: the host, switched to module verification as every
// production host is, then the manager over its two interfaces.
bool CVxLxKrdApp::make_client_objects() noexcept {
    try {
        host_ = std::make_unique<CVxLxKrdClientHost>(module_instance());
        VXLX_trace_scope scope("CVxLxKrdApp::InitInstance");
        const std::uint32_t failure = VXLX_run_boundary([&] {
            DWORD on = 1;
            host_->control(VXLX_CONTROL_SET_VERIFICATION, &on, sizeof on, nullptr, nullptr);
        });
        if (failure != 0) scope.print("module verification not switched on: %08x", failure);
        manager_ = make_client_manager(*host_, *host_);
        return true;
    } catch (...) {
        VXLX_swallow_current();
        manager_.reset();
        host_.reset();
        return false;
    }
}

LRESULT CVxLxKrdApp::ProcessWndProcException(const MSG*) {
    VXLX_catch_current();
    return 0;
}

int CVxLxKrdApp::ExitInstance() {
    manager_.reset();
    monitor_.stop();
    host_.reset();
    VXLX_console_module().term();
    drop_language_resources();
    return CWinApp::ExitInstance();
}

// The language file is resource data only: it is never run, whoever wrote it.
void CVxLxKrdApp::load_language_resources() {
    const HINSTANCE module = module_instance();
    languages_root_ = module_folder(module) + u"\\Languages";
    language_folder_ = VXLX_language_locator::in_languages_folder(languages_root_).folder();
    for (const std::u16string& name : {std::u16string(language_file_name), module_file_name(module)}) {
        if (name.empty()) continue;
        const std::u16string path = language_folder_ + u"\\" + name;
        language_module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (language_module_) {
            // A handle loaded as data names no file: the path is kept here.
            language_file_ = path;
            break;
        }
    }
    if (language_module_) AfxSetResourceHandle(language_module_);
}

void CVxLxKrdApp::drop_language_resources() noexcept {
    if (!language_module_) return;
    AfxSetResourceHandle(AfxGetInstanceHandle());
    FreeLibrary(language_module_);
    language_module_ = nullptr;
    language_file_.clear();
}

CVxLxKrdApp* VXLX_console_app() {
    CWinApp* app = AfxGetApp();
    return app && app->IsKindOf(RUNTIME_CLASS(CVxLxKrdApp)) ? static_cast<CVxLxKrdApp*>(app)
                                                             : nullptr;
}

CVxLxKrdClientHost* VXLX_console_host() {
    const CVxLxKrdApp* app = VXLX_console_app();
    return app ? app->client_host() : nullptr;
}
