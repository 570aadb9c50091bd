#pragma once
// Resource ids of the Windows program; shared by the resource script and the code.

#define IDD_DOWNLOAD 102
#define IDS_SOCKET_INIT_FAILED 103
#define IDS_SOURCE_URL 104
#define IDS_WINDOW_TITLE 105
#define IDI_MAIN 128

#define IDC_PROGRESS 1000
#define IDC_STATUS_TEXT 1001
#define IDC_FILE_INFO 1002
#define IDC_FOLDER 1003
