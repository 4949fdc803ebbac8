// A small streaming JSON writer for the tool's --json output.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/utf8.h"

namespace rtkcli {

// Builds JSON text in out_. first_ has one entry per open object or array and records whether that
// container still awaits its first element, which decides whether a comma is needed. afterKey_
// stops a comma between a key and its value. Nesting is not checked: callers must pair begin and
// end calls and give a key before each value inside an object.
class JsonWriter {
  public:
    JsonWriter& beginObject() { return open('{'); }
    JsonWriter& endObject() { return close('}'); }
    JsonWriter& beginArray() { return open('['); }
    JsonWriter& endArray() { return close(']'); }

    // Emits the separator, the quoted name and a colon, then sets afterKey_ so the next value goes
    // straight after the colon.
    JsonWriter& key(std::string_view name) {
        separate();
        quote(name);
        out_ += ':';
        afterKey_ = true;
        return *this;
    }
    JsonWriter& value(std::string_view s) {
        separate();
        quote(s);
        return *this;
    }
    // A null pointer is written as an empty string.
    JsonWriter& value(const char* s) { return value(std::string_view(s ? s : "")); }
    JsonWriter& value(const std::string& s) { return value(std::string_view(s)); }
    JsonWriter& value(bool b) {
        separate();
        out_ += b ? "true" : "false";
        return *this;
    }
    JsonWriter& value(int64_t v) {
        separate();
        out_ += std::to_string(v);
        return *this;
    }
    JsonWriter& value(uint64_t v) {
        separate();
        out_ += std::to_string(v);
        return *this;
    }
    // 32-bit integers are widened to the 64-bit overloads, so each integer width has exactly one
    // matching overload.
    JsonWriter& value(int32_t v) { return value(static_cast<int64_t>(v)); }
    JsonWriter& value(uint32_t v) { return value(static_cast<uint64_t>(v)); }
    // JSON has no NaN or infinity, so non-finite values become null. %.12g keeps up to 12
    // significant digits; for example, 31.2304 is written as 31.2304.
    JsonWriter& value(double v) {
        separate();
        if (!std::isfinite(v)) {
            out_ += "null";
        } else {
            char buf[40];
            std::snprintf(buf, sizeof buf, "%.12g", v);
            out_ += buf;
        }
        return *this;
    }
    JsonWriter& null() {
        separate();
        out_ += "null";
        return *this;
    }
    template <class T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& str() const { return out_; }

    // A fresh writer has no open container, so the result is only the quoted string, with no comma
    // in front.
    static std::string quoted(std::string_view s) {
        JsonWriter w;
        w.quote(s);
        return w.out_;
    }

  private:
    JsonWriter& open(char c) {
        separate();
        out_ += c;
        first_.push_back(true);
        return *this;
    }
    // Closing emits no separator. The pop is guarded so an unmatched close does not empty an
    // already empty stack.
    JsonWriter& close(char c) {
        out_ += c;
        if (!first_.empty()) first_.pop_back();
        return *this;
    }
    // Values at top level (empty stack) never get a comma. For example, with beginObject then
    // fields a and b: a's key finds first_ true and adds no comma, then clears it; b's key then
    // adds the comma.
    void separate() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    // Texts from receivers and casters are not guaranteed UTF-8: valid
    // sequences go out as they are, every other byte as the visible text
    // \xNN (a backslash, 'x' and two hex digits), control characters as
    // \u escapes. The output is always valid UTF-8 JSON.
    void quote(std::string_view s) {
        out_ += '"';
        // The loop advances by ch.length, so nextUtf8 must report at least one byte for every
        // position, valid or not.
        for (std::size_t i = 0; i < s.size();) {
            const Utf8Char ch = nextUtf8(s, i);
            char buf[16];
            if (!ch.valid) {
                std::snprintf(buf, sizeof buf, "\\\\x%02X", static_cast<unsigned char>(s[i]));
                out_ += buf;
            } else if (ch.codePoint == '"') {
                out_ += "\\\"";
            } else if (ch.codePoint == '\\') {
                out_ += "\\\\";
            } else if (ch.codePoint == '\n') {
                out_ += "\\n";
            } else if (ch.codePoint == '\r') {
                out_ += "\\r";
            } else if (ch.codePoint == '\t') {
                out_ += "\\t";
            } else if (ch.codePoint < 0x20 || (ch.codePoint >= 0x7F && ch.codePoint < 0xA0)) {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(ch.codePoint));
                out_ += buf;
            } else {
                out_.append(s.substr(i, ch.length));
            }
            i += ch.length;
        }
        out_ += '"';
    }

    std::string out_;
    // One flag per open container; true until that container's first element is written.
    std::vector<bool> first_;
    bool afterKey_ = false;
};

}  // namespace rtkcli
