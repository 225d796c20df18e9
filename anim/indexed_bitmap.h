// A paletted picture drawn in memory and written as an uncompressed Windows bitmap file (4 or 8 bits
// per pixel). The build-time generators of the programs' pictures draw with it; it runs on the build
// machine, so it is plain C++ with no Windows headers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kv::pictures {

struct Point {
    double x, y;
};

struct IndexedPicture {
    int width = 0, height = 0, bitsPerPixel = 8;
    std::vector<uint32_t> palette; // 0xRRGGBB, at most 1 << bitsPerPixel entries
    std::vector<uint8_t> pixels;   // row-major, top row first, one palette index per pixel

    IndexedPicture(int w, int h, int bits, std::vector<uint32_t> colours, uint8_t background)
        : width(w), height(h), bitsPerPixel(bits), palette(std::move(colours)),
          pixels(static_cast<size_t>(w) * h, background) {}

    bool Inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    void Set(int x, int y, uint8_t colour) {
        if (Inside(x, y)) pixels[static_cast<size_t>(y) * width + x] = colour;
    }

    // Sets every pixel whose centre satisfies `inside(cx, cy)`.
    template <typename Shape> void Fill(uint8_t colour, Shape inside) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                if (inside(x + 0.5, y + 0.5)) Set(x, y, colour);
    }
    // Fills the shape with `fill` and draws its one-pixel inner rim in `rim`.
    template <typename Shape> void FillOutlined(uint8_t fill, uint8_t rim, Shape inside) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                if (!inside(x + 0.5, y + 0.5)) continue;
                const bool edge = !inside(x - 0.5, y + 0.5) || !inside(x + 1.5, y + 0.5) ||
                                  !inside(x + 0.5, y - 0.5) || !inside(x + 0.5, y + 1.5);
                Set(x, y, edge ? rim : fill);
            }
    }
};

// Shapes: predicates over a point, for Fill and FillOutlined.
inline auto Rectangle(double left, double top, double right, double bottom) {
    return [=](double x, double y) { return x >= left && x < right && y >= top && y < bottom; };
}

inline auto Disk(double cx, double cy, double radius) {
    return [=](double x, double y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius; };
}

inline auto Ring(double cx, double cy, double inner, double outer) {
    return [=](double x, double y) {
        const double d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        return d <= outer * outer && d > inner * inner;
    };
}

// The part of a disk swept clockwise from twelve o'clock through `fraction` of a full turn.
inline auto Pie(double cx, double cy, double radius, double fraction) {
    return [=](double x, double y) {
        const double dx = x - cx, dy = y - cy;
        if (dx * dx + dy * dy > radius * radius) return false;
        double turn = std::atan2(dx, -dy) / (2 * M_PI);
        if (turn < 0) turn += 1;
        return turn <= fraction;
    };
}

// Even-odd rule over the corners in order.
inline auto Polygon(std::vector<Point> corners) {
    return [corners = std::move(corners)](double x, double y) {
        bool inside = false;
        for (size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
            const Point a = corners[i], b = corners[j];
            if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) inside = !inside;
        }
        return inside;
    };
}

// A stroke of the given half width along the polyline.
inline auto Stroke(std::vector<Point> points, double halfWidth) {
    return [points = std::move(points), halfWidth](double x, double y) {
        for (size_t i = 0; i + 1 < points.size(); ++i) {
            const Point a = points[i], b = points[i + 1];
            const double vx = b.x - a.x, vy = b.y - a.y, length2 = vx * vx + vy * vy;
            double t = length2 > 0 ? ((x - a.x) * vx + (y - a.y) * vy) / length2 : 0;
            t = t < 0 ? 0 : (t > 1 ? 1 : t);
            const double dx = x - (a.x + t * vx), dy = y - (a.y + t * vy);
            if (dx * dx + dy * dy <= halfWidth * halfWidth) return true;
        }
        return false;
    };
}

// The bitmap file: file header, information header, palette, rows bottom up, each padded to four bytes.
inline std::vector<uint8_t> EncodeBitmapFile(const IndexedPicture& picture) {
    const int bits = picture.bitsPerPixel;
    const uint32_t colours = 1u << bits;
    const uint32_t rowBytes = ((static_cast<uint32_t>(picture.width) * bits + 31) / 32) * 4;
    const uint32_t pixelOffset = 14 + 40 + colours * 4;
    const uint32_t imageSize = rowBytes * static_cast<uint32_t>(picture.height);
    std::vector<uint8_t> out;
    auto u16 = [&](uint32_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    out.push_back('B');
    out.push_back('M');
    u32(pixelOffset + imageSize);
    u32(0);
    u32(pixelOffset);
    u32(40); // BITMAPINFOHEADER
    u32(static_cast<uint32_t>(picture.width));
    u32(static_cast<uint32_t>(picture.height)); // positive: bottom-up rows
    u16(1);
    u16(static_cast<uint32_t>(bits));
    u32(0); // uncompressed
    u32(imageSize);
    u32(2835); // 72 dots per inch
    u32(2835);
    u32(colours);
    u32(0);
    for (uint32_t i = 0; i < colours; ++i) {
        const uint32_t rgb = i < picture.palette.size() ? picture.palette[i] : 0;
        out.push_back(static_cast<uint8_t>(rgb));       // blue
        out.push_back(static_cast<uint8_t>(rgb >> 8));  // green
        out.push_back(static_cast<uint8_t>(rgb >> 16)); // red
        out.push_back(0);
    }
    for (int y = picture.height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(rowBytes, 0);
        for (int x = 0; x < picture.width; ++x) {
            const uint8_t index = picture.At(x, y);
            if (bits == 8) {
                row[x] = index;
            } else { // 4 bits: the left pixel in the high nibble
                row[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? index << 4 : index & 0x0F);
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// An icon file with one 16-colour image; pixels of palette index `transparent` are left out by the
// mask. The image's information header counts the mask's rows in its height.
inline std::vector<uint8_t> EncodeIconFile(const IndexedPicture& picture, uint8_t transparent) {
    std::vector<uint8_t> image = EncodeBitmapFile(picture);
    image.erase(image.begin(), image.begin() + 14); // no file header inside an icon
    const uint32_t height = static_cast<uint32_t>(picture.height) * 2;
    for (int i = 0; i < 4; ++i) image[8 + i] = static_cast<uint8_t>(height >> (8 * i));
    const uint32_t colourRow = ((static_cast<uint32_t>(picture.width) * picture.bitsPerPixel + 31) / 32) * 4;
    const uint32_t maskRow = ((static_cast<uint32_t>(picture.width) + 31) / 32) * 4;
    const size_t pixelsAt = 40 + (size_t{1} << picture.bitsPerPixel) * 4;
    for (int y = picture.height - 1; y >= 0; --y) { // the mask, bottom up like the colours
        std::vector<uint8_t> row(maskRow, 0);
        for (int x = 0; x < picture.width; ++x)
            if (picture.At(x, y) == transparent) {
                row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
                // a masked pixel's colour must be black, or it shows through inverted
                const size_t at = pixelsAt + static_cast<size_t>(picture.height - 1 - y) * colourRow + x / 2;
                image[at] &= static_cast<uint8_t>(x % 2 == 0 ? 0x0F : 0xF0);
            }
        image.insert(image.end(), row.begin(), row.end());
    }
    const uint32_t imageSize = static_cast<uint32_t>(image.size());
    std::vector<uint8_t> out = {0, 0, 1, 0, 1, 0, // reserved, type 1 (icon), one image
                                static_cast<uint8_t>(picture.width), static_cast<uint8_t>(picture.height),
                                16, 0, 1, 0, static_cast<uint8_t>(picture.bitsPerPixel), 0};
    for (uint32_t v : {imageSize, 6u + 16u})
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    out.insert(out.end(), image.begin(), image.end());
    return out;
}

inline bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

inline bool WriteBitmapFile(const std::string& path, const IndexedPicture& picture) {
    return WriteFileBytes(path, EncodeBitmapFile(picture));
}

} // namespace kv::pictures
