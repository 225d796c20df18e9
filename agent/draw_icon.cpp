// Draws the agent's icon at build time: a clock face on a blue disc (the agent keeps the schedule),
// at 16 and 32 pixels, written as an .ico file with 32-bit pixels and their mask.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Pixel {
    uint8_t b, g, r, a;
};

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

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// One image of the icon: a bitmap header of twice the height, the pixels bottom up, then the mask.
std::vector<uint8_t> Image(int side) {
    const std::vector<Pixel> pixels = Draw(side);
    std::vector<uint8_t> out;
    Put32(out, 40);
    Put32(out, static_cast<uint32_t>(side));
    Put32(out, static_cast<uint32_t>(side * 2));
    Put16(out, 1);
    Put16(out, 32);
    for (int i = 0; i < 6; ++i) Put32(out, 0);
    for (int y = side - 1; y >= 0; --y)
        for (int x = 0; x < side; ++x) {
            const Pixel& p = pixels[static_cast<size_t>(y) * side + x];
            out.insert(out.end(), {p.b, p.g, p.r, p.a});
        }
    const int maskRow = ((side + 31) / 32) * 4;
    for (int y = side - 1; y >= 0; --y) {
        std::vector<uint8_t> row(static_cast<size_t>(maskRow), 0);
        for (int x = 0; x < side; ++x)
            if (pixels[static_cast<size_t>(y) * side + x].a == 0) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: draw_icon FILE.ico\n");
        return 2;
    }
    const int sides[] = {16, 32};
    std::vector<std::vector<uint8_t>> images;
    for (int side : sides) images.push_back(Image(side));
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 2);
    uint32_t offset = 6 + 16 * 2;
    for (size_t i = 0; i < images.size(); ++i) {
        out.push_back(static_cast<uint8_t>(sides[i]));
        out.push_back(static_cast<uint8_t>(sides[i]));
        out.push_back(0);
        out.push_back(0);
        Put16(out, 1);
        Put16(out, 32);
        Put32(out, static_cast<uint32_t>(images[i].size()));
        Put32(out, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "draw_icon: can't write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
