// Resource identifiers of the meter page (shared by the code and page.rc).
#pragma once

#define IDD_METER_PAGE 101
#define IDS_PAGE_TITLE 1
#define IDB_METER_FACE 103
#define IDB_PANEL 104
// The same artwork drawn for larger display scales (tools/artwork).
#define IDB_METER_FACE_125 113
#define IDB_PANEL_125 114
#define IDB_METER_FACE_150 123
#define IDB_PANEL_150 124
#define IDB_METER_FACE_200 133
#define IDB_PANEL_200 134
#define IDC_METER 1002
#define IDC_ADJUST_LABEL 1006
#define IDC_ADJUST_SLIDER 1007
