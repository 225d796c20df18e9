// Draws Setup.exe's pictures into the folder named on the command line: splash.bmp (bitmap 118, 667
// by 533, 256 colours) and setup.ico (icon 105, 32 by 32, 16 colours). Run by the build.
//
// The splash shows a handheld and a memory card on a deep blue ground, with a band of light carrying
// data from one to the other; Setup writes the program's name over its top left corner itself.
#include "anim/indexed_bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

using namespace kv::pictures;

// Palette: 0..127 the ground's gradient, then the drawing colours.
enum : uint8_t {
    Ground = 0,
    Outline = 128,
    Body,
    BodyLight,
    BodyDark,
    Screen,
    ScreenLine,
    ScreenTitle,
    Button,
    CardBlue,
    CardLight,
    CardDark,
    Gold,
    Label,
    Light,
    LightPale,
    Shadow,
    White,
};

std::vector<uint32_t> SplashPalette() {
    std::vector<uint32_t> palette(256, 0);
    for (int i = 0; i < 128; ++i) { // from a deep night blue to a lighter steel blue
        const double t = i / 127.0;
        const auto mix = [t](int a, int b) { return static_cast<uint32_t>(a + (b - a) * t + 0.5); };
        palette[i] = mix(0x0C, 0x3A) << 16 | mix(0x1C, 0x6A) << 8 | mix(0x3C, 0x9C);
    }
    const uint32_t colours[] = {0x101418, 0x3C4450, 0x5A6472, 0x262C34, 0xD8E8F0, 0x9FB4C4,
                                0x2E6FB8, 0x4A5360, 0x3A78D0, 0x8CB8F0, 0x1F4E9A, 0xD8A630,
                                0xEEF1F6, 0xFFD860, 0xFFF2B0, 0x0A1224, 0xFFFFFF};
    for (size_t i = 0; i < std::size(colours); ++i)
        palette[Outline + i] = colours[i];
    return palette;
}

void DrawGround(IndexedPicture& p) {
    const double cx = p.width * 0.62, cy = p.height * 0.45;
    const double far = std::hypot(p.width, p.height) * 0.62;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) { // a soft glow around the middle, darker to the corners
            const double d = std::hypot(x - cx, y - cy) / far;
            const int level = static_cast<int>(127 * (1 - std::min(1.0, d)) + ((x * 7 + y * 13) % 3) - 1);
            p.Set(x, y, static_cast<uint8_t>(std::clamp(level, 0, 127)));
        }
}

auto RoundedBox(double left, double top, double right, double bottom, double radius) {
    return [=](double x, double y) {
        if (x < left || x >= right || y < top || y >= bottom) return false;
        const double cx = std::clamp(x, left + radius, right - radius);
        const double cy = std::clamp(y, top + radius, bottom - radius);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius;
    };
}

void DrawHandheld(IndexedPicture& p) {
    const double l = 120, t = 120, r = 300, b = 440;
    p.Fill(Shadow, RoundedBox(l + 10, t + 12, r + 10, b + 12, 26));
    p.FillOutlined(Body, Outline, RoundedBox(l, t, r, b, 26));
    p.Fill(BodyLight, RoundedBox(l + 6, t + 6, l + 16, b - 30, 5));
    p.FillOutlined(Screen, Outline, Rectangle(l + 22, t + 34, r - 22, b - 90));
    p.Fill(ScreenTitle, Rectangle(l + 23, t + 35, r - 23, t + 52));
    for (double y = t + 66; y < b - 104; y += 22) { // the screen's lines of a list
        p.Fill(ScreenTitle, Rectangle(l + 34, y, l + 46, y + 12));
        p.Fill(ScreenLine, Rectangle(l + 56, y + 3, r - 40 - std::fmod(y, 3) * 18, y + 9));
    }
    for (int i = 0; i < 4; ++i) { // the hardware buttons
        const double cx = l + 38 + i * 35;
        p.FillOutlined(Button, Outline, Disk(cx, b - 48, 11));
    }
    p.Fill(BodyDark, Rectangle(l + 70, t + 14, r - 70, t + 20));
}

void DrawCard(IndexedPicture& p) {
    const double l = 440, t = 190, r = 560, b = 340, cut = 26;
    auto card = Polygon({{l, t}, {r - cut, t}, {r, t + cut}, {r, b}, {l, b}});
    p.Fill(Shadow, [&](double x, double y) { return card(x - 8, y - 10); });
    p.FillOutlined(CardBlue, Outline, card);
    p.Fill(CardLight, Rectangle(l + 3, t + 3, l + 10, b - 3));
    p.Fill(CardDark, Rectangle(l + 3, b - 12, r - 3, b - 3));
    for (double x = l + 16; x + 8 <= r - cut; x += 16)
        p.Fill(Gold, Rectangle(x, t + 8, x + 8, t + 32));
    p.FillOutlined(Label, ScreenLine, Rectangle(l + 16, t + 50, r - 12, b - 22));
    for (double y = t + 68; y < b - 34; y += 16)
        p.Fill(ScreenLine, Rectangle(l + 30, y, r - 28, y + 4));
}

// A curved band from the handheld's screen to the card, with dots of light along it.
void DrawDataBand(IndexedPicture& p) {
    std::vector<Point> curve;
    for (int i = 0; i <= 40; ++i) {
        const double s = i / 40.0;
        curve.push_back({300 + s * 135, 250 - std::sin(s * M_PI) * 70 + s * 15});
    }
    p.Fill(LightPale, Stroke(curve, 3));
    for (int i = 4; i <= 36; i += 8) {
        const Point c = curve[static_cast<size_t>(i)];
        p.Fill(LightPale, Disk(c.x, c.y, 9));
        p.Fill(Light, Disk(c.x, c.y, 6));
    }
}

IndexedPicture DrawSplash() {
    IndexedPicture p(667, 533, 8, SplashPalette(), Ground);
    DrawGround(p);
    DrawDataBand(p);
    DrawHandheld(p);
    DrawCard(p);
    return p;
}

IndexedPicture DrawIcon() {
    enum : uint8_t { Clear, Line, Blue, BlueLight, Contact, Paper, Mark };
    IndexedPicture p(32, 32, 4, {0x000000, 0x101418, 0x3A78D0, 0x8CB8F0, 0xD8A630, 0xEEF1F6, 0x3CC060},
                     Clear);
    p.FillOutlined(Blue, Line, Polygon({{5, 2}, {22, 2}, {28, 8}, {28, 30}, {5, 30}}));
    p.Fill(BlueLight, Rectangle(6, 3, 8, 29));
    for (double x = 9; x + 2 <= 22; x += 4)
        p.Fill(Contact, Rectangle(x, 4, x + 2, 9));
    p.FillOutlined(Paper, Line, Rectangle(9, 13, 25, 27));
    p.Fill(Mark, Stroke({{12, 19}, {16, 23}, {22, 15}}, 1.3));
    return p;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    if (!WriteBitmapFile(folder + "/splash.bmp", DrawSplash()) ||
        !WriteFileBytes(folder + "/setup.ico", EncodeIconFile(DrawIcon(), 0))) {
        std::fprintf(stderr, "cannot write into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
