/*
 * Create sets up COM for the calling thread, then makes and initializes the shell's task-bar list.
 * The button takes over both the list and the duty to undo COM, so list_ is never null in a built
 * object, and the destructor must run on the thread that called Create. SetProgress and
 * ClearProgress pass straight through to the list and turn its result into true or false.
 */
#include "platform/taskbar.h"

#include <windows.h>
// (after windows.h)
#include <shobjidl.h>

std::unique_ptr<TaskbarButton> TaskbarButton::Create() {
    // The toolkit has set this thread's COM apartment up already, in
    // whichever mode: then there is nothing of ours to undo.
    const HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, for a thread already in this mode, counts as success and needs its own
    // CoUninitialize; RPC_E_CHANGED_MODE fails and needs none.
    const bool uninitialize = SUCCEEDED(initialized);
    ITaskbarList3* list = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                reinterpret_cast<void**>(&list))) ||
        FAILED(list->HrInit())) {
        // Set when only HrInit failed, null when the object was never made.
        if (list != nullptr) {
            list->Release();
        }
        if (uninitialize) {
            CoUninitialize();
        }
        return nullptr;
    }
    return std::unique_ptr<TaskbarButton>(new TaskbarButton(list, uninitialize));
}

TaskbarButton::TaskbarButton(ITaskbarList3* list, bool uninitialize)
    : list_(list), uninitialize_(uninitialize) {}

TaskbarButton::~TaskbarButton() {
    // Released while COM is still up: its server may be unloaded afterwards.
    list_->Release();
    if (uninitialize_) {
        CoUninitialize();
    }
}

bool TaskbarButton::SetProgress(std::uintptr_t window, std::uint64_t completed,
                                std::uint64_t total) {
    const HWND handle = reinterpret_cast<HWND>(window);
    return SUCCEEDED(list_->SetProgressState(handle, TBPF_NORMAL)) &&
           SUCCEEDED(list_->SetProgressValue(handle, completed, total));
}

bool TaskbarButton::ClearProgress(std::uintptr_t window) {
    return SUCCEEDED(list_->SetProgressState(reinterpret_cast<HWND>(window), TBPF_NOPROGRESS));
}
