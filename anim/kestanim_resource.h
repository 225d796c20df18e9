// Resource ids of kestanim.dll: its animation dialog and the twelve frame pictures.
#pragma once

#define IDD_ANIMATION 103
#define IDC_ANIMATION_PICTURE 1000

// The frame pictures are bitmaps 102 to 113, named by number in the frame table.
#define IDB_FIRST_FRAME 102
#define IDB_LAST_FRAME 113
#define IDB_DIALOG_PICTURE 112
