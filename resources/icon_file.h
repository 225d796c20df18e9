// The icon files the build draws (Kestovar's and the agent's): several sides of one picture, each a
// 32-bit image with alpha and its AND mask, in the .ico layout. Header-only: the generators that
// include it are compiled by the build machine's own compiler.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace kv::icon {

struct Pixel {
    uint8_t b, g, r, a;
};

inline void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

// One image: a bitmap header of twice the height (colour and mask), the pixels bottom up, then the
// mask, where a fully transparent pixel is set.
inline std::vector<uint8_t> Image(const std::vector<Pixel>& pixels, int side) {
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

// Writes the icon file with one image per side, drawn by draw(side); false when it can't be written.
template <class Draw> bool WriteIconFile(const char* path, const std::vector<int>& sides, Draw draw) {
    std::vector<std::vector<uint8_t>> images;
    for (int side : sides) images.push_back(Image(draw(side), side));
    std::vector<uint8_t> out;
    Put16(out, 0);
    Put16(out, 1); // an icon
    Put16(out, static_cast<uint32_t>(images.size()));
    uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        out.push_back(static_cast<uint8_t>(sides[i]));
        out.push_back(static_cast<uint8_t>(sides[i]));
        out.push_back(0); // no palette
        out.push_back(0);
        Put16(out, 1);
        Put16(out, 32);
        Put32(out, static_cast<uint32_t>(images[i].size()));
        Put32(out, offset);
        offset += static_cast<uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && written;
}

} // namespace kv::icon
