// Message boxes of the setup utilities, as the utilities call them.
//
// Linux has no desktop to show a box on: the caption and text go to standard
// error, and when ZEL_MSGBOX_LOG names a file each box is also appended there
// as one record (tests read it). A box that asks a question takes its answer
// from ZEL_MSGBOX_ANSWERS, a comma-separated list read in order ("yes",
// "no", "ok", "cancel"); without one, the box's first button answers.
#pragma once

#include <cstdint>

#include "win_types.h"

constexpr uint32_t MB_OK = 0x00;
constexpr uint32_t MB_OKCANCEL = 0x01;
constexpr uint32_t MB_YESNOCANCEL = 0x03;
constexpr uint32_t MB_YESNO = 0x04;
constexpr uint32_t MB_ICONHAND = 0x10;
constexpr uint32_t MB_ICONSTOP = MB_ICONHAND;
constexpr uint32_t MB_ICONERROR = MB_ICONHAND;
constexpr uint32_t MB_ICONQUESTION = 0x20;
constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
constexpr uint32_t MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr uint32_t MB_ICONINFORMATION = 0x40;
constexpr uint32_t MB_ICONASTERISK = MB_ICONINFORMATION;
constexpr uint32_t MB_DEFBUTTON2 = 0x100;
constexpr uint32_t MB_APPLMODAL = 0x0000;
constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
constexpr uint32_t MB_TASKMODAL = 0x2000;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// One record per box in the ZEL_MSGBOX_LOG file:
//   "<type as 8 hex digits>\t<caption>\t<text>\t<answer>\n"
// with "\" written "\\", a line end "\n", a tab "\t" and CR "\r".
[[nodiscard]] int MessageBoxA(HWND owner, const char* text, const char* caption, uint32_t type);
#define MessageBox MessageBoxA
