#pragma once
// The JSON reader of the ownership validator.
//
// The module tree file is read with a few rules of its own that a general JSON
// library does not follow, so the validator carries this small reader:
//   - a leading byte-order mark is rejected like any other syntax error;
//   - the constants NaN, Infinity and -Infinity are numbers, and a number too
//     large for a double (1e999) is read as an infinity;
//   - a key repeated within one object keeps the place of its first occurrence
//     and takes the value of its last one;
//   - text that is not valid UTF-8 is refused before parsing, with
//     common::UnicodeDecodeError (not a syntax error);
//   - a \u escape of a surrogate that is not part of a pair is accepted and
//     kept as a lone surrogate, encoded in three bytes like any code point
//     below U+10000 (so such strings compare and sort by code point); text
//     holding one cannot be written as UTF-8 (see find_lone_surrogate).
// Only the whitespace characters of JSON (blank, tab, LF, CR) are accepted
// and control characters in strings are refused. Positions in messages count
// code points, lines and columns from 1, in the text as read with universal
// newlines (CR LF and a lone CR each count as one line feed).
//
// Parsing is iterative and the document is stored flat, so deep nesting never
// costs stack; a depth limit keeps pathological nesting from costing memory
// out of all proportion to the text. Objects keep member order and look keys
// up with a hash index while parsing, so the reader is linear in the size of
// the text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace lorewick::claimaudit::json {

enum class Kind : uint8_t { Null, Boolean, Number, String, Array, Object };

// The reader's rejection of a text. what() is
// "<msg>: line <lineno> column <colno> (char <pos>)".
class ParseError : public common::ValueError {
public:
    ParseError(std::string msg, size_t pos, size_t lineno, size_t colno);
    const char* kind() const noexcept override { return "JSONDecodeError"; }
    const std::string& msg() const { return msg_; }
    size_t pos() const { return pos_; }  // code points from the start
    size_t lineno() const { return lineno_; }
    size_t colno() const { return colno_; }

private:
    std::string msg_;
    size_t pos_;
    size_t lineno_;
    size_t colno_;
};

// Containers nested deeper than the limit given to Document::parse.
class DepthError : public common::ValueError {
public:
    explicit DepthError(size_t limit);
    const char* kind() const noexcept override { return "DepthError"; }
    size_t limit() const { return limit_; }

private:
    size_t limit_;
};

class Document;

// A handle on one value of a Document; valid while the Document lives and
// stays where it is (do not move a Document while handles are in use).
class Value {
public:
    Kind kind() const;
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Boolean; }
    bool is_number() const { return kind() == Kind::Number; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Each accessor throws common::TypeError when the value is of another kind.
    bool as_bool() const;
    double as_number() const;
    std::string_view as_string() const;

    // Number of items of an array or members of an object.
    size_t size() const;
    Value item(size_t i) const;            // array item
    std::string_view key(size_t i) const;  // object member key
    Value value(size_t i) const;           // object member value
    // The value of `key` in an object (linear in its size), or nothing.
    std::optional<Value> find(std::string_view key) const;

    const char* kind_name() const;

private:
    friend class Document;
    Value(const Document* doc, size_t index) : doc_(doc), index_(index) {}
    [[noreturn]] void wrong_kind(const char* expected) const;
    const Document* doc_;
    size_t index_;
};

class Document {
public:
    // Parses a whole text. Throws common::UnicodeDecodeError for invalid
    // UTF-8, DepthError when arrays and objects nest more than `max_depth`
    // levels (0: no limit; the outermost container is level 1) and
    // ParseError for anything else the reader rejects. The document keeps
    // the text (move it in to spare a copy): strings without escapes are
    // views of it.
    static Document parse(std::string text, size_t max_depth = 0);

    Value root() const { return Value(this, root_); }

    // Whether some string or key read holds a lone surrogate: text that
    // cannot be written as UTF-8. Without one, every text of the document
    // can be.
    bool holds_lone_surrogate() const { return lone_surrogate_; }

    // Whether the text holds nothing on which JSON readers part ways: only
    // objects, arrays, strings, true, false and null, no key twice in one
    // object and no escaped surrogate (paired or not). Such a text reads to
    // the same value in any strict JSON reader; a number, a repeated key or
    // a surrogate escape each reads by rules of this reader's own.
    bool plain() const { return plain_; }

private:
    friend class Value;
    friend class Parser;

    struct Node {
        Kind kind = Kind::Null;
        bool boolean = false;
        bool in_source = false;  // a string that lies in source_ as it is, not in chars_
        uint32_t size = 0;
        union {
            double number;
            uint64_t begin = 0;  // string: into chars_ or source_; array: into items_; object: into members_
        };
    };
    struct Member {
        uint32_t key_begin;
        uint32_t key_size;
        uint32_t value;
    };

    // Room for every value a text of `text_size` bytes with the given counts
    // of "[" and "," and of ":" can hold, reserved up front so that the
    // tables never move while they fill: a value follows the start of the
    // text, a "[", a "," or a ":". Reserving costs address space only.
    void reserve_for(size_t text_size, size_t opens_and_commas, size_t colons);

    std::string source_;  // the text parsed
    std::vector<Node> nodes_;
    std::vector<uint32_t> items_;
    std::vector<Member> members_;
    std::string chars_;  // keys, and strings that hold escapes, decoded
    uint32_t root_ = 0;
    bool lone_surrogate_ = false;
    bool plain_ = true;
};

// The accessors most used on large trees, inline.

inline Kind Value::kind() const { return doc_->nodes_[index_].kind; }

inline std::string_view Value::as_string() const {
    const auto& n = doc_->nodes_[index_];
    if (n.kind != Kind::String) wrong_kind("string");
    return std::string_view(n.in_source ? doc_->source_ : doc_->chars_).substr(n.begin, n.size);
}

inline size_t Value::size() const {
    const auto& n = doc_->nodes_[index_];
    if (n.kind != Kind::Array && n.kind != Kind::Object) wrong_kind("array or object");
    return n.size;
}

inline Value Value::item(size_t i) const {
    const auto& n = doc_->nodes_[index_];
    if (n.kind != Kind::Array) wrong_kind("array");
    if (i >= n.size) throw std::out_of_range("array index out of range");
    return Value(doc_, doc_->items_[n.begin + i]);
}

// Index of the first byte of `text` that does not start or continue a valid
// UTF-8 sequence (surrogates and overlong forms are invalid), or nothing.
std::optional<size_t> first_invalid_utf8(std::string_view text);

// Index of the first lone surrogate (bytes ED A0..BF xx) in text made of
// valid UTF-8 and strings read by this reader, or nothing.
std::optional<size_t> find_lone_surrogate(std::string_view text, size_t from = 0);

}  // namespace lorewick::claimaudit::json
