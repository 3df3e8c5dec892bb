/*
 * Turns an agent's reply text into a ParsedReply of per-page verdicts and notes. parse_verdicts
 * cleans the text to valid UTF-8, splits it on line feeds and first asks from_json for a JSON
 * object. from_json tries the fenced blocks from the last one back, then each line-opening brace
 * before the last "verdicts" key, again last first. The first candidate that read_object accepts
 * is used whole. Only when none is accepted are the VERDICT and NOTES lines read instead.
 */
#include "lorewick/src/be/updater/verdicts.hpp"

#include <istream>
#include <streambuf>
#include <vector>

#include "common/json_record.hpp"
#include "common/text.hpp"

namespace lorewick::updater::verdicts {

using common::ordered_json;

COMMON_JSON_RECORD(Verdict, verdict, reason)
ordered_json Verdict::to_dict() const { return *this; }

namespace {

// Trims, then lower-cases, so " Patch\n" and "patch" compare equal; a verdict of only spaces
// becomes empty.
std::string clean_verdict(const std::string& s) { return common::ascii_lower(common::strip(s)); }

// A string is taken as is. An array is joined with line feeds from its string items only, so ["a",
// 3, "b"] gives "a\nb". Anything else, null included, gives an empty text.
std::string text_of(const ordered_json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::vector<std::string> parts;
        for (const auto& item : v)
            if (item.is_string()) parts.push_back(item.get<std::string>());
        return common::join(parts, "\n");
    }
    return "";
}

// A bare string value is the verdict with an empty reason. An object needs a string "verdict"
// member or is dropped, and its optional "reason" goes through text_of. insert_or_assign means a
// page named twice keeps its last entry, in its first position.
void add_entry(VerdictMap& out, const std::string& page, const ordered_json& value) {
    if (page.empty()) return;
    if (value.is_string()) {
        out.insert_or_assign(page, Verdict{clean_verdict(value.get<std::string>()), ""});
        return;
    }
    if (!value.is_object()) return;
    auto v = value.find("verdict");
    if (v == value.end() || !v->is_string()) return;
    std::string reason;
    if (auto r = value.find("reason"); r != value.end()) reason = text_of(*r);
    out.insert_or_assign(page, Verdict{clean_verdict(v->get<std::string>()), reason});
}

// Reads the reply object; false when it has no "verdicts" member.
bool read_object(const ordered_json& obj, ParsedReply& out) {
    if (!obj.is_object()) return false;
    auto vs = obj.find("verdicts");
    // Returning false lets from_json move on to the next candidate; a "verdicts" member of any
    // other type still counts as read, with no verdicts.
    if (vs == obj.end()) return false;
    if (vs->is_object()) {
        for (const auto& [page, value] : vs->items()) add_entry(out.verdicts, page, value);
    } else if (vs->is_array()) {
        // In the list form the whole item goes to add_entry, so its own "verdict" and "reason"
        // members are read.
        for (const auto& item : *vs) {
            if (!item.is_object()) continue;
            auto p = item.find("page");
            if (p == item.end()) p = item.find("stem");
            // A "page" member that is not a string skips the item without "stem" being looked at.
            if (p == item.end() || !p->is_string()) continue;
            add_entry(out.verdicts, p->get<std::string>(), item);
        }
    }
    // A missing "notes" leaves the notes empty.
    if (auto n = obj.find("notes"); n != obj.end()) out.notes = text_of(*n);
    return true;
}

// Reads a character range in place, so a parse costs what it reads, not the
// length of the text after it.
class ViewBuf : public std::streambuf {
public:
    // Get area spans the whole view and underflow is not overridden, so the stream reaches end of
    // input exactly at the view's end.
    explicit ViewBuf(std::string_view view) {
        char* begin = const_cast<char*>(view.data());  // only read
        setg(begin, begin, begin + view.size());
    }
};

// The first JSON value at the start of `text`; trailing text is ignored.
std::optional<ordered_json> leading_json(std::string_view text) {
    // operator>> parses one value and stops after it, so text after the closing brace is never
    // read; a parse error throws and gives nullopt.
    try {
        ViewBuf buf(text);
        std::istream in(&buf);
        ordered_json value;
        in >> value;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Bodies of the ``` fenced blocks, in order.
std::vector<std::string> fenced_blocks(const std::vector<std::string>& lines) {
    std::vector<std::string> blocks;
    bool inside = false;
    std::string body;
    for (const auto& line : lines) {
        // Any line whose left-trimmed text starts with three backticks is a fence, so "```json"
        // opens a block and the next fence closes it. A block left open is not returned. Lines
        // "```json", "{}", "```" give one body "{}\n".
        bool fence = common::lstrip(line).starts_with("```");
        if (!inside && fence) {
            inside = true;
            body.clear();
        } else if (inside && fence) {
            inside = false;
            blocks.push_back(body);
        } else if (inside) {
            body += line;
            body += '\n';
        }
    }
    return blocks;
}

bool from_json(const std::string& text, const std::vector<std::string>& lines, ParsedReply& out) {
    auto blocks = fenced_blocks(lines);
    // Each candidate is parsed into a fresh ParsedReply, so a rejected one leaves out untouched.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        ParsedReply candidate;
        if (auto v = leading_json(common::strip(*it)); v && read_object(*v, candidate)) {
            out = std::move(candidate);
            return true;
        }
    }
    // An object without a fence: try each "{" that opens a line, last first.
    std::vector<size_t> starts;
    size_t offset = 0;
    for (const auto& line : lines) {
        size_t lead = line.find_first_not_of(" \t");
        // offset adds each line's length plus its removed line feed: for lines "ab" and "  {" the
        // brace sits at 3 + 2 = 5 in text.
        if (lead != std::string::npos && line[lead] == '{') starts.push_back(offset + lead);
        offset += line.size() + 1;
    }
    // Only a start before the last "verdicts" key can hold the object.
    const size_t last_key = text.rfind("\"verdicts\"");
    if (last_key == std::string::npos) return false;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
        // A start after the last key cannot contain a "verdicts" key, so it is skipped. The others
        // are tried nearest the key first, each parse reading only one value.
        if (*it > last_key) continue;
        ParsedReply candidate;
        if (auto v = leading_json(std::string_view(text).substr(*it)); v && read_object(*v, candidate)) {
            out = std::move(candidate);
            return true;
        }
    }
    return false;
}

// "VERDICT <stem>: <verdict> - <reason>" and "NOTES: <text>" lines.
void from_lines(const std::vector<std::string>& lines, ParsedReply& out) {
    std::vector<std::string> notes;
    for (const auto& raw : lines) {
        std::string line = common::strip(raw);
        // "VERDICT auth: Patch - token check moved" gives page "auth", verdict "patch", reason
        // "token check moved". Without " - " the whole tail is the verdict. A line with no colon,
        // an empty page or an empty verdict adds nothing.
        if (line.starts_with("VERDICT ")) {
            std::string rest = line.substr(8);
            size_t colon = rest.find(':');
            if (colon == std::string::npos) continue;
            std::string page = common::strip(rest.substr(0, colon));
            std::string tail = common::strip(rest.substr(colon + 1));
            std::string verdict = tail, reason;
            size_t dash = tail.find(" - ");
            if (dash != std::string::npos) {
                verdict = tail.substr(0, dash);
                reason = common::strip(tail.substr(dash + 3));
            }
            verdict = clean_verdict(verdict);
            if (!page.empty() && !verdict.empty()) out.verdicts.insert_or_assign(page, Verdict{verdict, reason});
        } else if (line.starts_with("NOTES:")) {
            std::string note = common::strip(line.substr(6));
            if (!note.empty()) notes.push_back(note);
        }
    }
    // Each non-empty NOTES line becomes one line of the notes, in reply order.
    out.notes = common::join(notes, "\n");
}

}  // namespace

// Every std::exception from cleaning, splitting or parsing is caught and gives an empty reply,
// which keeps the noexcept promise.
ParsedReply parse_verdicts(std::string_view raw) noexcept {
    try {
        std::string text = common::sanitize_utf8(raw);
        // Lines split on LF only, so offsets into `text` stay exact.
        std::vector<std::string> lines = common::split(text, "\n");
        ParsedReply out;
        // Once a JSON object is accepted, VERDICT lines are ignored, even when that object yields
        // no verdicts.
        if (from_json(text, lines, out)) return out;
        ParsedReply fallback;
        from_lines(lines, fallback);
        return fallback;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace lorewick::updater::verdicts
