// Resource identifiers of the device's package installer.
#pragma once

#define IDD_DESTINATION 201
#define IDD_REMOVE 202
#define IDC_PACKAGE_TEXT 1001
#define IDC_VOLUMES 1002
#define IDC_NEEDED 1003
#define IDC_PROGRAMS 1004
#define IDC_REMOVE 1005
#define IDC_VOLUMES_LABEL 1006
#define IDC_PROGRAMS_LABEL 1007
