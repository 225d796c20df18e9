// Resource identifiers of Kestovar.exe. Shared by the .rc file and the C++ code.
#pragma once

// Plain numbers for dialogs (IDD), their controls (IDC) and strings (IDS), grouped by the window
// that uses them. The resource script and the code meet only through these values, so a changed
// number needs both rebuilt.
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

// Differences tree.
#define IDD_TREE 114
#define IDC_TREE_HOST 1001
#define IDS_CONTACTS_DB 11
#define IDS_TASKS_DB 12
#define IDS_APPOINTMENTS_DB 13
#define IDS_MAIL_DB 14
#define IDS_DOCUMENTS_FOLDER 19
// The numbers go on from 29 because 21 to 28 are taken by the strings above.
#define IDS_OTHER_DATABASES 29
#define IDS_CONTACTS 30
#define IDS_TASKS 31
#define IDS_APPOINTMENTS 32
#define IDS_MAIL 33
#define IDS_NO_SUBJECT 34
#define IDS_UNKNOWN 35

// Progress window.
#define IDD_PROGRESS 108
#define IDC_PROGRESS_STATUS 1024
#define IDC_PROGRESS_STEP 1025
#define IDC_PROGRESS_TOTAL 1027
#define IDC_PROGRESS_TOTAL_LABEL 1028

// Automatic-backup prompt.
#define IDD_AUTOBACKUP_PROMPT 132
#define IDC_PROMPT_ANNOUNCEMENT 1069
#define IDC_PROMPT_REASON 1070
#define IDC_PROMPT_COUNTDOWN 1071
