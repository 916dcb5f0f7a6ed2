// The title channel's messages, shared by the slave's title thread and the master side: type 0 a font
// name, type 1 a title text. Fixed-width little-endian layouts.
#pragma once

#include <cstdint>
#include <cstring>

enum { CASCADE_MSG_FONT = 0, CASCADE_MSG_TITLE = 1 };

#define CASCADE_FONT_NAME_LEN 32
#define CASCADE_TITLE_TEXT_LEN 64
// A text line is drawn in a band of this many rows, at this glyph size.
#define CASCADE_TITLE_BAND 24
// Titles of this many pixels (width x height) or more are refused.
#define CASCADE_TITLE_MAX_PIXELS 8200
// Title indexes per stream: 0 to 3.
#define CASCADE_TITLE_INDEX_NUM 4
// Offsets in a title record (au8Title below) of its index, width and height.
#define CASCADE_TITLE_INDEX_OFF 0
#define CASCADE_TITLE_WIDTH_OFF 12
#define CASCADE_TITLE_HEIGHT_OFF 14

// Type 0 payload, 32 bytes: the font's name, NUL-padded (a name of 32 characters has no NUL).
typedef struct {
    char szName[CASCADE_FONT_NAME_LEN];
} CASCADE_FONT_NAME_S;
static_assert(sizeof(CASCADE_FONT_NAME_S) == 32);

// Whether the slave takes a font name: it becomes part of a path, so one that could leave the font
// folder is refused. `name` holds the 32 bytes and a NUL after them.
inline bool CascadeFontNameAccepted(const char* name) {
    return std::strchr(name, '/') == nullptr;
}

// Stream sizes of a title message, in the order main, sub, JPEG.
enum { CASCADE_SIZE_MAIN = 0, CASCADE_SIZE_SUB = 1, CASCADE_SIZE_JPEG = 2, CASCADE_SIZE_NUM = 3 };

// Type 1 payload, 120 bytes.
typedef struct {
    uint32_t u32Chn;      // capture channel
    uint8_t au8Title[28];  // the first 28 bytes of an OSD title (index, show, x, y, width, height, colours)
    char szText[CASCADE_TITLE_TEXT_LEN];  // up to height / 24 lines, each NUL-terminated
    struct {
        uint32_t u32Size;  // the stream's picture size as the master states it; below 1: no title here
        uint32_t u32Res;
    } astStream[CASCADE_SIZE_NUM];
} CASCADE_TITLE_MSG_S;
static_assert(sizeof(CASCADE_TITLE_MSG_S) == 120);
