/*
 * Formats what commands show: JSON streamed straight to an ostream, a bar redrawn in place on the
 * error stream, and text made fit for one line. JsonWriter keeps no stack, only two flags that its
 * calls read and update, so balanced Begin/End calls and a key before each object member are up to
 * the caller. ProgressBar stores the figures on each Set, which also decides whether to draw.
 */
#include "tools/kvstorage/tool_output.h"

#include <kv/platform.h>

#include <cstdio>
#include <ostream>

#include "formats/text.h"
#include "tools/kvstorage/storage_tool.h"

namespace kvtool {

// Runs before each key, value or opening bracket. A value right after its key takes no comma,
// since the key already placed it: BeginArray, Number(1), Number(2) gives [1,2].
void JsonWriter::Separate() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_) out_ << ',';
    first_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
    Separate();
    out_ << '{';
    first_ = true;
    return *this;
}
JsonWriter& JsonWriter::EndObject() {
    out_ << '}';
    // The enclosing level now holds at least this object, so whatever follows needs a comma, even
    // after an empty {}.
    first_ = false;
    return *this;
}
JsonWriter& JsonWriter::BeginArray() {
    Separate();
    out_ << '[';
    first_ = true;
    return *this;
}
JsonWriter& JsonWriter::EndArray() {
    out_ << ']';
    first_ = false;
    return *this;
}
JsonWriter& JsonWriter::Key(std::string_view key) {
    String(key);
    out_ << ':';
    afterKey_ = true;
    return *this;
}
JsonWriter& JsonWriter::String(std::u16string_view text) {
    return String(Utf16ToUtf8(text));
}
JsonWriter& JsonWriter::String(std::string_view utf8) {
    Separate();
    out_ << '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up don't compare as negative below and get escaped;
    // they pass through unchanged.
    for (unsigned char ch : utf8) {
        switch (ch) {
        case '"':
            out_ << "\\\"";
            break;
        case '\\':
            out_ << "\\\\";
            break;
        case '\n':
            out_ << "\\n";
            break;
        case '\r':
            out_ << "\\r";
            break;
        case '\t':
            out_ << "\\t";
            break;
        default:
            if (ch < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", ch);
                out_ << escaped;
            } else {
                out_ << static_cast<char>(ch);
            }
        }
    }
    out_ << '"';
    return *this;
}
JsonWriter& JsonWriter::Number(uint64_t value) {
    Separate();
    out_ << value;
    return *this;
}
JsonWriter& JsonWriter::Bool(bool value) {
    Separate();
    out_ << (value ? "true" : "false");
    return *this;
}

ProgressBar::ProgressBar(const StorageToolIo& io, std::string what, uint64_t totalCount, uint64_t totalBytes)
    : err_(io.progress ? io.err : nullptr), what_(std::move(what)), totalCount_(totalCount),
      totalBytes_(totalBytes) {}

void ProgressBar::Set(uint64_t count, uint64_t bytes) {
    count_ = count;
    bytes_ = bytes;
    if (!err_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once; a skipped one has still stored its figures for the next draw.
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    Draw();
}

void ProgressBar::Draw() {
    const uint64_t of = totalBytes_ ? totalBytes_ : totalCount_, at = totalBytes_ ? bytes_ : count_;
    // Capping at the total keeps the padding below from going negative. 50 of 200 fills 50 * 30 /
    // 200 = 7 cells.
    const int width = 30, filled = of ? static_cast<int>(std::min<uint64_t>(at, of) * width / of) : 0;
    std::string line =
        "\r" + what_ + " [" + std::string(filled, '=') + std::string(width - filled, ' ') + "]";
    char numbers[96];
    if (totalCount_)
        std::snprintf(numbers, sizeof numbers, " %llu/%llu", static_cast<unsigned long long>(count_),
                      static_cast<unsigned long long>(totalCount_)),
            line += numbers;
    if (totalBytes_)
        std::snprintf(numbers, sizeof numbers, "  %.1f/%.1f MiB", bytes_ / 1048576.0,
                      totalBytes_ / 1048576.0),
            line += numbers;
    *err_ << line << std::flush;
    drawn_ = true;
}

void ProgressBar::Done() {
    if (!err_ || !drawn_) return;
    *err_ << "\r\033[K" << std::flush;
    drawn_ = false;
    // Later Set calls draw nothing, and the destructor's Done returns early.
    err_ = nullptr;
}

std::string LocalTimeText(uint64_t utc) {
    uint64_t local = 0;
    // If the conversion fails, the UTC time is shown instead.
    if (!kv::DevFileTimeToLocalFileTime(utc, &local)) local = utc;
    return FormatFileTime(local, false);
}

std::string OneLine(std::u16string_view text) {
    std::u16string line;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            // A CR LF pair counts as one break, while two LFs give two separators.
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            line += u" / ";
        } else {
            line += text[i];
        }
    }
    return Utf16ToUtf8(line);
}

} // namespace kvtool
