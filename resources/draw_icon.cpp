// Draws Kestovar's icon (resource 101) at build time: a blue rounded square with a white circular
// arrow, the sign of going back to a saved state, at 16 and 32 pixels, 32 bits with alpha.
// Usage: draw_icon OUTPUT.ico
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "resources/icon_file.h"

namespace {

using kv::icon::Pixel;

// Coverage of a pixel by a shape, sampled 4 x 4 times, so the edges are smooth.
template <class Inside> double Coverage(int x, int y, double scale, Inside inside) {
    int hits = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
            if (inside((x + (sx + 0.5) / 4) / scale, (y + (sy + 0.5) / 4) / scale)) ++hits;
    return hits / 16.0;
}

// The picture on a 32-unit square, y downwards.
bool InSquare(double x, double y) {
    const double r = 6, lo = 1, hi = 31;
    if (x < lo || x > hi || y < lo || y > hi) return false;
    const double cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
    const double cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool InArrow(double x, double y) {
    const double cx = 16, cy = 17, dx = x - cx, dy = y - cy;
    const double d = std::sqrt(dx * dx + dy * dy);
    const double angle = std::atan2(dy, dx) * 180 / 3.14159265358979; // 0 right, 90 down
    // The ring, open at the top right where the arrow's head points into the gap.
    if (d >= 7 && d <= 10.5 && !(angle > -80 && angle < -20)) return true;
    // The head: a triangle at the ring's end, pointing clockwise.
    const double ax = cx + 8.75 * std::cos(-80 * 3.14159265358979 / 180);
    const double ay = cy + 8.75 * std::sin(-80 * 3.14159265358979 / 180);
    const double px = x - ax, py = y - ay; // head points to +x
    return px >= -1 && px <= 6 && std::fabs(py) <= 6 - px;
}

std::vector<Pixel> Draw(int size) {
    const double scale = size / 32.0;
    std::vector<Pixel> pixels(static_cast<size_t>(size) * size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const double square = Coverage(x, y, scale, InSquare);
            const double arrow = Coverage(x, y, scale, InArrow) * square;
            // Blue from lighter at the top to darker at the bottom.
            const double t = static_cast<double>(y) / size;
            const double r = 40 + (20 - 40) * t, g = 110 + (70 - 110) * t, b = 210 + (160 - 210) * t;
            Pixel& p = pixels[static_cast<size_t>(y) * size + x];
            p.r = static_cast<uint8_t>(r + (255 - r) * arrow);
            p.g = static_cast<uint8_t>(g + (255 - g) * arrow);
            p.b = static_cast<uint8_t>(b + (255 - b) * arrow);
            p.a = static_cast<uint8_t>(255 * square);
        }
    return pixels;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icon OUTPUT.ico\n");
        return 2;
    }
    if (!kv::icon::WriteIconFile(argv[1], {16, 32}, Draw)) {
        std::fprintf(stderr, "draw_icon: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
