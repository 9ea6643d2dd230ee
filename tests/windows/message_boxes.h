#pragma once
// Windows' message boxes as a test meets them: what a box shows (caption, text, icon, buttons),
// read from the dialog window itself, and the press of one of its buttons.
//
//   BoxAnswerer answers({IDYES, IDOK});  // this thread's next boxes get Yes, then OK
//   ... code that calls MessageBoxW ...
//   answers.seen()                        // each box as it showed itself
//
// BoxAnswerer hooks box creation on the calling thread (a CBT hook); find_box reads the box of
// another process.
#include <windows.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/wide.h"

namespace velkor::test {

struct ShownBox {
    std::string caption;
    std::string text;
    bool information_icon = false;
    std::vector<int> buttons;  // of IDOK, IDCANCEL, IDYES, IDNO, in that order
};

inline std::string window_text(HWND window) {
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    text.resize(
        static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
    return win32::narrow(text);
}

inline bool is_message_box(HWND window) {
    wchar_t name[16] = {};
    return GetClassNameW(window, name, 16) > 0 && std::wstring(name) == L"#32770";
}

// The box's static with an icon shows the shared information icon (IDI_INFORMATION).
inline bool shows_information_icon(HWND box) {
    struct Search {
        HICON wanted;
        bool found = false;
    } search{LoadIconW(nullptr, MAKEINTRESOURCEW(32516))};  // IDI_INFORMATION
    EnumChildWindows(
        box,
        [](HWND child, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            wchar_t name[16] = {};
            GetClassNameW(child, name, 16);
            if (_wcsicmp(name, L"Static") == 0 &&
                (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON &&
                reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0)) == s->wanted)
                s->found = true;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

inline ShownBox read_box(HWND box) {
    ShownBox shown;
    shown.caption = window_text(box);
    if (HWND text = GetDlgItem(box, 0xFFFF)) shown.text = window_text(text);
    shown.information_icon = shows_information_icon(box);
    for (int id : {IDOK, IDCANCEL, IDYES, IDNO}) {
        if (GetDlgItem(box, id)) shown.buttons.push_back(id);
    }
    return shown;
}

// Presses the box's button `id` as a click would; false when the box has no such button.
inline bool press(HWND box, int id) {
    HWND button = GetDlgItem(box, id);
    return button && PostMessageW(button, BM_CLICK, 0, 0);
}

class BoxAnswerer {
  public:
    explicit BoxAnswerer(std::deque<int> answers) : answers_(std::move(answers)) {
        current() = this;
        hook_ = SetWindowsHookExW(WH_CBT, &BoxAnswerer::on_cbt, nullptr, GetCurrentThreadId());
    }
    ~BoxAnswerer() {
        if (hook_) UnhookWindowsHookEx(hook_);
        current() = nullptr;
    }
    BoxAnswerer(const BoxAnswerer&) = delete;
    BoxAnswerer& operator=(const BoxAnswerer&) = delete;

    bool hooked() const { return hook_ != nullptr; }
    const std::vector<ShownBox>& seen() const { return seen_; }

  private:
    static BoxAnswerer*& current() {
        thread_local BoxAnswerer* answerer = nullptr;
        return answerer;
    }

    static LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam) {
        BoxAnswerer* self = current();
        const auto box = reinterpret_cast<HWND>(wparam);
        if (code == HCBT_ACTIVATE && self && is_message_box(box) && !self->answered(box)) {
            self->seen_.push_back(read_box(box));
            self->boxes_.push_back(box);
            // No answer left: the box stays unanswered only until its Cancel or the test's end.
            const int answer = self->answers_.empty() ? IDCANCEL : self->answers_.front();
            if (!self->answers_.empty()) self->answers_.pop_front();
            if (!press(box, answer)) PostMessageW(box, WM_CLOSE, 0, 0);
        }
        return CallNextHookEx(nullptr, code, wparam, lparam);
    }

    bool answered(HWND box) const {
        for (HWND b : boxes_) {
            if (b == box) return true;
        }
        return false;
    }

    HHOOK hook_ = nullptr;
    std::deque<int> answers_;
    std::vector<ShownBox> seen_;
    std::vector<HWND> boxes_;
};

// Waits up to `timeout` for a message box of process `pid` that is not among `known`.
inline std::optional<HWND> find_box(DWORD pid, const std::vector<HWND>& known,
                                    std::chrono::milliseconds timeout) {
    struct Search {
        DWORD pid;
        const std::vector<HWND>* known;
        HWND found = nullptr;
    } search{pid, &known};
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                auto* s = reinterpret_cast<Search*>(data);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                // Visible: its controls are made.
                if (owner != s->pid || !is_message_box(window) || !IsWindowVisible(window))
                    return TRUE;
                for (HWND k : *s->known) {
                    if (k == window) return TRUE;
                }
                s->found = window;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&search));
        if (search.found) return search.found;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Answers the message boxes of a running process in turn (Cancel, or a close, once `answers` run
// out) until it ends; false when it has not ended within `limit`.
inline bool answer_boxes_until_exit(HANDLE process, DWORD pid, std::deque<int> answers,
                                    std::vector<ShownBox>& shown,
                                    std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<HWND> known;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        const auto box = find_box(pid, known, std::chrono::milliseconds(200));
        if (!box) continue;
        known.push_back(*box);
        shown.push_back(read_box(*box));
        const int answer = answers.empty() ? IDCANCEL : answers.front();
        if (!answers.empty()) answers.pop_front();
        if (!press(*box, answer)) PostMessageW(*box, WM_CLOSE, 0, 0);
    }
    return true;
}

// The start-up's question when no runtime is installed.
inline constexpr const char kRuntimeQuestion[] =
    "Velkor needs Microsoft WebView2 (a free Windows component, about 2 MB) to show its "
    "window.\n\nInstall it now?";

}  // namespace velkor::test
