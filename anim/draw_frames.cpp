// Draws the about page's animation frames, bitmaps 102 to 113 (64 by 64, 16 colours), into the folder
// named on the command line as frame102.bmp ... frame113.bmp. Run by the build.
//
// The loop tells a backup: a memory card rests and twinkles, a green arrow carries data down into it,
// the card flashes, and a badge beside it fills like a dial until a check mark shows it is done.
#include "anim/indexed_bitmap.h"

#include <cstdio>
#include <string>

namespace {

using kv::pictures::Disk;
using kv::pictures::IndexedPicture;
using kv::pictures::Pie;
using kv::pictures::Polygon;
using kv::pictures::Rectangle;
using kv::pictures::Ring;
using kv::pictures::Stroke;

enum Colour : uint8_t {
    White,
    Outline,
    CardDark,
    Card,
    CardLight,
    Gold,
    GoldDark,
    Label,
    LabelLine,
    GreenDark,
    Green,
    GreenLight,
    Glow,
    GlowPale,
    Shadow,
    BadgeRim,
};

const std::vector<uint32_t> kPalette = {
    0xFFFFFF, 0x202830, 0x1F4E9A, 0x3A78D0, 0x8CB8F0, 0xD8A630, 0x9C7418, 0xEEF1F6,
    0xA0A8B4, 0x1E8A3C, 0x3CC060, 0xB4ECC0, 0xFFD830, 0xFFF2B0, 0xD4D8DE, 0x7A8290,
};

// The card: a blue card with its top-right corner cut, gold contacts along the top and a label.
constexpr double kLeft = 14, kTop = 18, kRight = 46, kBottom = 58, kCut = 7;

auto CardShape(double grow = 0) {
    return Polygon({{kLeft - grow, kTop - grow},
                    {kRight - kCut + grow * 0.4, kTop - grow},
                    {kRight + grow, kTop + kCut - grow * 0.4},
                    {kRight + grow, kBottom + grow},
                    {kLeft - grow, kBottom + grow}});
}

struct FrameLook {
    int glow = 0;         // 0 none, 1 a pale ring, 2 the full flash
    bool twinkle = false; // a sparkle at the cut corner
    double arrowTip = -1; // the arrow's tip row, < 0 when there is no arrow
    bool labelFilled = false;
    double badge = -1; // the badge's filled part (0 to 1), < 0 when there is no badge
};

void DrawGlow(IndexedPicture& p, int glow) {
    if (glow >= 2) p.Fill(GlowPale, CardShape(6));
    if (glow >= 2) p.Fill(Glow, CardShape(3.5));
    if (glow == 1) p.Fill(GlowPale, CardShape(3));
}

void DrawCard(IndexedPicture& p, bool labelFilled) {
    p.Fill(Shadow, [](double x, double y) { return CardShape()(x - 2, y - 2); });
    p.FillOutlined(Card, Outline, CardShape());
    p.Fill(CardLight, Rectangle(kLeft + 1, kTop + 1, kLeft + 3, kBottom - 1));
    p.Fill(CardDark, Rectangle(kLeft + 1, kBottom - 3, kRight - 1, kBottom - 1));
    for (double x = kLeft + 4; x + 2 <= kRight - kCut; x += 4) {
        p.Fill(Gold, Rectangle(x, kTop + 2, x + 2, kTop + 8));
        p.Fill(GoldDark, Rectangle(x, kTop + 7, x + 2, kTop + 8));
    }
    const uint8_t paper = labelFilled ? GreenLight : Label;
    const uint8_t line = labelFilled ? GreenDark : LabelLine;
    p.FillOutlined(paper, line, Rectangle(kLeft + 4, kTop + 13, kRight - 3, kBottom - 5));
    for (double y = kTop + 18; y < kBottom - 8; y += 5)
        p.Fill(line, Rectangle(kLeft + 8, y, kRight - 7 - (y > kTop + 25 ? 6 : 0), y + 1));
}

void DrawTwinkle(IndexedPicture& p) {
    const double cx = kRight + 1, cy = kTop - 1;
    p.Fill(Glow, Polygon({{cx, cy - 7},
                          {cx + 1.6, cy - 1.6},
                          {cx + 7, cy},
                          {cx + 1.6, cy + 1.6},
                          {cx, cy + 7},
                          {cx - 1.6, cy + 1.6},
                          {cx - 7, cy},
                          {cx - 1.6, cy - 1.6}}));
    p.Fill(GlowPale, Disk(cx, cy, 1.2));
}

// A down arrow centred over the card; it sinks into the card, so nothing of it shows below the card's top.
void DrawArrow(IndexedPicture& p, double tip) {
    const double cx = (kLeft + kRight - kCut) / 2 + 2;
    auto arrow = Polygon({{cx - 3, tip - 17},
                          {cx + 3, tip - 17},
                          {cx + 3, tip - 8},
                          {cx + 8, tip - 8},
                          {cx, tip},
                          {cx - 8, tip - 8},
                          {cx - 3, tip - 8}});
    auto visible = [&](double x, double y) { return y < kTop && arrow(x, y); };
    p.FillOutlined(Green, GreenDark, visible);
}

void DrawBadge(IndexedPicture& p, double filled) {
    const double cx = 48, cy = 17, r = 12;
    p.Fill(White, Disk(cx, cy, r + 1.5));
    p.Fill(BadgeRim, Ring(cx, cy, r - 1.5, r));
    if (filled > 0) p.Fill(filled >= 1 ? GreenDark : Green, Pie(cx, cy, r - 2.5, filled));
    if (filled >= 1) p.Fill(White, Stroke({{cx - 5, cy}, {cx - 1.5, cy + 4}, {cx + 5, cy - 4}}, 1.4));
}

IndexedPicture Draw(const FrameLook& look) {
    IndexedPicture p(64, 64, 4, kPalette, White);
    DrawGlow(p, look.glow);
    DrawCard(p, look.labelFilled);
    if (look.arrowTip >= 0) DrawArrow(p, look.arrowTip);
    if (look.twinkle) DrawTwinkle(p);
    if (look.badge >= 0) DrawBadge(p, look.badge);
    return p;
}

struct Frame {
    int id;
    FrameLook look;
};

// The ids follow the order in which the animation's table plays them: 107 rest, 103 twinkle, 106 105
// 104 the arrow going in, 102 108 the flash, 113 the empty badge, 109 to 112 the badge filling.
const Frame kFrames[] = {
    {107, {}},
    {103, {.twinkle = true}},
    {106, {.arrowTip = 15}},
    {105, {.arrowTip = 25}},
    {104, {.arrowTip = 33, .labelFilled = true}},
    {102, {.glow = 2, .labelFilled = true}},
    {108, {.glow = 1, .labelFilled = true}},
    {113, {.badge = 0}},
    {109, {.badge = 0.25}},
    {110, {.badge = 0.5}},
    {111, {.badge = 0.75}},
    {112, {.badge = 1}},
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    for (const Frame& frame : kFrames) {
        const std::string path = std::string(argv[1]) + "/frame" + std::to_string(frame.id) + ".bmp";
        if (!kv::pictures::WriteBitmapFile(path, Draw(frame.look))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
