// Message boxes on Linux: see include/win_msgbox.h.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win32/record_text.h"
#include "win_msgbox.h"
#include "zel_durable.h"

namespace {

std::mutex g_lock;
std::size_t g_answers_used = 0;   // answers of ZEL_MSGBOX_ANSWERS taken so far

std::string escaped(const char* s) { return win32::escaped(s ? s : ""); }

int first_button(uint32_t type) {
    switch (type & 0x0F) {
        case MB_YESNO:
        case MB_YESNOCANCEL: return IDYES;
        default: return IDOK;
    }
}

// The next scripted answer, or 0 when the script has none left.
int scripted_answer() {
    const char* list = std::getenv("ZEL_MSGBOX_ANSWERS");
    if (!list) return 0;
    std::string all(list);
    std::size_t start = 0;
    for (std::size_t i = 0; i < g_answers_used; ++i) {
        start = all.find(',', start);
        if (start == std::string::npos) return 0;
        ++start;
    }
    std::size_t end = all.find(',', start);
    std::string word = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    ++g_answers_used;
    if (word == "yes") return IDYES;
    if (word == "no") return IDNO;
    if (word == "ok") return IDOK;
    if (word == "cancel") return IDCANCEL;
    return 0;
}

// The box as lines of text: its caption before the first line, and a line
// end ("\r\n", "\r" or "\n") starting the next line, so that a terminal does
// not write a line over the one before.
std::string as_lines(const char* caption, const char* text) {
    std::string out = std::string(caption ? caption : "") + ": ";
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\r' && p[1] == '\n') ++p;
        out += *p == '\r' ? '\n' : *p;
    }
    return out + "\n";
}

const char* answer_name(int answer) {
    switch (answer) {
        case IDYES: return "yes";
        case IDNO: return "no";
        case IDCANCEL: return "cancel";
        default: return "ok";
    }
}

}  // namespace

int MessageBoxA(HWND, const char* text, const char* caption, uint32_t type) {
    std::lock_guard<std::mutex> guard(g_lock);
    int answer = scripted_answer();
    if (answer == 0) answer = first_button(type);
    std::fputs(as_lines(caption, text).c_str(), stderr);
    if (const char* log = std::getenv("ZEL_MSGBOX_LOG")) {
        char head[16];
        std::snprintf(head, sizeof head, "%08X\t", type);
        std::string record = head + escaped(caption) + "\t" + escaped(text) + "\t" + answer_name(answer) + "\n";
        // The record is for the test that reads it; the answer stands without it.
        (void)zel::append_line(log, record, 0644);
    }
    return answer;
}
