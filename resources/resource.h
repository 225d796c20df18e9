// Resource identifiers of Kestovar.exe. Shared by the .rc file and the C++ code.
#pragma once

#define IDD_DESCRIPTION 109
#define IDC_DESCRIPTION_EDIT 1014

#define IDS_DIFFERENCES 21
#define IDS_APPLICATIONS 22
#define IDS_DOCUMENTS 23
#define IDS_DATABASES 24
#define IDS_REGISTRY 25
#define IDS_FILES 26
#define IDS_OTHER 27
#define IDS_OUTLOOK_DATA 28
