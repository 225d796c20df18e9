// What kvstorage's commands print: JSON for scripts, the progress bar on a terminal, times in the
// device's local time.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

struct StorageToolIo;

// A streaming JSON writer: commas and nesting are its business, the caller's only the order.
class JsonWriter {
  public:
    explicit JsonWriter(std::ostream& out) : out_(out) {}
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view key);
    JsonWriter& String(std::string_view utf8);
    JsonWriter& String(std::u16string_view text);
    JsonWriter& Number(uint64_t value);
    JsonWriter& Bool(bool value);

  private:
    void Separate();
    std::ostream& out_;
    bool first_ = true; // nothing written yet at this level
    bool afterKey_ = false;
};

// A one-line bar with counts and bytes, redrawn at most ten times a second; nothing unless the
// tool's error stream is a terminal.
class ProgressBar {
  public:
    ProgressBar(const StorageToolIo& io, std::string what, uint64_t totalCount, uint64_t totalBytes);
    ~ProgressBar() { Done(); }
    void Set(uint64_t count, uint64_t bytes);
    void Done(); // clears the line

  private:
    void Draw();
    std::ostream* err_;
    std::string what_;
    uint64_t totalCount_, totalBytes_, count_ = 0, bytes_ = 0;
    std::chrono::steady_clock::time_point last_{};
    bool drawn_ = false;
};

// "2026-03-01 09:30:00" in the device's local time.
std::string LocalTimeText(uint64_t utcFiletime);
// The text on one line: line breaks as " / ".
std::string OneLine(std::u16string_view text);

} // namespace kvtool
