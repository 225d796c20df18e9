// Draws the agent's icon at build time: a clock face on a blue disc (the agent keeps the schedule),
// at 16 and 32 pixels, written as an .ico file with 32-bit pixels and their mask.
#include <cmath>
#include <cstdio>
#include <vector>

#include "resources/icon_file.h"

namespace {

using kv::icon::Pixel;

std::vector<Pixel> Draw(int side) {
    std::vector<Pixel> pixels(static_cast<size_t>(side) * side, Pixel{0, 0, 0, 0});
    const double c = (side - 1) / 2.0, radius = side / 2.0 - 0.5;
    const double pi = 3.14159265358979;
    const auto near = [](double px, double py, double ax, double ay, double bx, double by, double width) {
        const double dx = bx - ax, dy = by - ay;
        double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
        t = t < 0 ? 0 : t > 1 ? 1 : t;
        const double ex = ax + t * dx - px, ey = ay + t * dy - py;
        return std::sqrt(ex * ex + ey * ey) <= width;
    };
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double d = std::hypot(x - c, y - c);
            Pixel& p = pixels[static_cast<size_t>(y) * side + x];
            if (d > radius) continue;
            p = d > radius * 0.8 ? Pixel{0xB0, 0x50, 0x10, 0xFF} : Pixel{0xFF, 0xFF, 0xFF, 0xFF};
            const double hand = side / 16.0;
            // Hands at ten past two, the hour of a nightly backup.
            const double hourAngle = (2 + 10 / 60.0) / 12 * 2 * pi, minuteAngle = 10 / 60.0 * 2 * pi;
            if (near(x, y, c, c, c + std::sin(hourAngle) * radius * 0.45, c - std::cos(hourAngle) * radius * 0.45, hand) ||
                near(x, y, c, c, c + std::sin(minuteAngle) * radius * 0.7, c - std::cos(minuteAngle) * radius * 0.7,
                     hand * 0.8))
                p = Pixel{0x20, 0x20, 0x20, 0xFF};
        }
    }
    return pixels;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icon FILE.ico\n");
        return 2;
    }
    if (!kv::icon::WriteIconFile(argv[1], {16, 32}, Draw)) {
        std::fprintf(stderr, "draw_icon: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
