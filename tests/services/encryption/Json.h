/*
 * Parse wraps the text in a Parser, whose ParseDocument reads one value by recursive descent and
 * then rejects anything but whitespace after it. The parser's only state is the view and a byte
 * offset that every helper advances, so the source text must outlive the call. The returned Value
 * tree owns copies of every string and number. In a Value only the field matching kind carries
 * data, and the accessors check kind before handing it out.
 */
#pragma once

// A small JSON reader for the known-answer vector files: objects, arrays,
// strings (with escapes), numbers, true, false and null. Throws
// std::runtime_error on malformed input or a missing member.

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/TextCodec.h"

namespace vtkm_test::json {

// Declared ahead so that Value can hold a vector of Member before Member is complete, which
// std::vector allows for its element type.
struct Member;

class Value {
public:
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

    Kind kind = Kind::kNull;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Value> array;
    // Members stay in document order and duplicate names are all kept; only the first is reachable
    // through Find.
    std::vector<Member> object;

    const Value* Find(std::string_view key) const;
    const Value& operator[](std::string_view key) const {
        const Value* v = Find(key);
        if (v == nullptr) throw std::runtime_error("JSON: no member " + std::string(key));
        return *v;
    }
    const std::string& Str() const {
        if (kind != Kind::kString) throw std::runtime_error("JSON: not a string");
        return string;
    }
    // The cast truncates toward zero, so a parsed 2.9 comes back as 2 and -2.9 as -2.
    std::int64_t Int() const {
        if (kind != Kind::kNumber) throw std::runtime_error("JSON: not a number");
        return static_cast<std::int64_t>(number);
    }
    const std::vector<Value>& Array() const {
        if (kind != Kind::kArray) throw std::runtime_error("JSON: not an array");
        return array;
    }
};

struct Member {
    std::string name;
    Value value;
};

// This is a linear scan in document order, so a repeated name yields its first value. On a
// non-object the member list is empty and the result is nullptr.
inline const Value* Value::Find(std::string_view key) const {
    for (const Member& member : object) {
        if (member.name == key) return &member.value;
    }
    return nullptr;
}

namespace detail {

class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // The final SkipSpace lets trailing whitespace pass, while any other byte left over fails with
    // its offset.
    Value ParseDocument() {
        Value v = ParseValue();
        SkipSpace();
        if (pos_ != text_.size()) Fail("trailing characters");
        return v;
    }

private:
    [[noreturn]] void Fail(const char* what) const {
        throw std::runtime_error(std::string("JSON: ") + what + " at offset " + std::to_string(pos_));
    }
    void SkipSpace() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                       text_[pos_] == '\t')) {
            ++pos_;
        }
    }
    // Skipping whitespace here lets every caller see the next significant byte. At the end of the
    // text it throws rather than returning a sentinel character.
    char Peek() {
        SkipSpace();
        if (pos_ >= text_.size()) Fail("unexpected end");
        return text_[pos_];
    }
    void Expect(char c) {
        if (Peek() != c) Fail("unexpected character");
        ++pos_;
    }
    // No whitespace is skipped here because callers reach it right after Peek. substr clamps at
    // the end, so a truncated literal such as "tru" compares unequal and fails.
    void ExpectWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) Fail("bad literal");
        pos_ += word.size();
    }

    Value ParseValue() {
        Value v;
        const char c = Peek();
        if (c == '{') {
            v.kind = Value::Kind::kObject;
            ++pos_;
            // The empty object is handled before the loop, so the loop can require a member name
            // every time around.
            if (Peek() == '}') {
                ++pos_;
                return v;
            }
            for (;;) {
                if (Peek() != '"') Fail("expected a member name");
                std::string name = ParseString();
                Expect(':');
                v.object.push_back(Member{std::move(name), ParseValue()});
                if (Peek() == ',') {
                    ++pos_;
                    continue;
                }
                Expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.kind = Value::Kind::kArray;
            ++pos_;
            if (Peek() == ']') {
                ++pos_;
                return v;
            }
            for (;;) {
                v.array.push_back(ParseValue());
                if (Peek() == ',') {
                    ++pos_;
                    continue;
                }
                Expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.kind = Value::Kind::kString;
            v.string = ParseString();
            return v;
        }
        if (c == 't') {
            ExpectWord("true");
            v.kind = Value::Kind::kBool;
            v.boolean = true;
            return v;
        }
        if (c == 'f') {
            ExpectWord("false");
            v.kind = Value::Kind::kBool;
            return v;
        }
        if (c == 'n') {
            ExpectWord("null");
            return v;
        }
        // Any other first character is treated as a number: a run of sign, digit, dot and exponent
        // characters is collected, and an empty run fails. strtod converts the longest valid
        // prefix of that run.
        v.kind = Value::Kind::kNumber;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
        }
        if (start == pos_) Fail("unexpected character");
        v.number = std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr);
        return v;
    }

    // The four hex digits build the value most significant first; "00e9" gives 0xE9, and upper or
    // lower case digits are accepted.
    unsigned ParseHex4() {
        if (pos_ + 4 > text_.size()) Fail("short \\u escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
            else Fail("bad \\u escape");
        }
        return value;
    }

    std::string ParseString() {
        Expect('"');
        std::string out;
        for (;;) {
            if (pos_ >= text_.size()) Fail("unterminated string");
            const char c = text_[pos_++];
            if (c == '"') return out;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) Fail("unterminated escape");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    unsigned c16 = ParseHex4();
                    if (c16 >= 0xD800 && c16 <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        pos_ += 2;
                        const unsigned low = ParseHex4();
                        c16 = 0x10000 + ((c16 - 0xD800) << 10) + (low - 0xDC00);
                    }
                    VText::AppendUtf8(out, c16);
                    break;
                }
                default: Fail("bad escape");
            }
        }
    }

    // This is a view, not a copy: strings and numbers are copied out of it as they are parsed.
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace detail

// A temporary parser is used per call, so parses share no state.
inline Value Parse(std::string_view text) { return detail::Parser(text).ParseDocument(); }

}  // namespace vtkm_test::json
