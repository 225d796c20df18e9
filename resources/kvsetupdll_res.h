// Resource identifiers of KVSetupDll.dll.
#pragma once

#define IDD_SETUP_SUCCESS 101
#define IDI_SETUP 102
#define IDC_SETUP_TITLE 1003
