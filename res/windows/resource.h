// Resource IDs of the window programs, shared by the resource script and the
// code that loads them.
#pragma once

#define IDD_MAIN_DIALOG 102
#define IDR_MAIN_PAGE 104
#define IDR_MAINFRAME 128

// The controls; the C++ side has them as constants in ui/window_host.h.
#ifdef RC_INVOKED
#define IDC_PROGRESS 1000
#define IDC_DEVICE_TEXT 1001
#define IDC_STATE_TEXT 1002
#define IDC_UPDATE_FW 1003
#endif
