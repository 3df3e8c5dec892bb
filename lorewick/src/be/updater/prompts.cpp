#include "lorewick/src/be/updater/prompts.hpp"

#include <map>
#include <set>

#include "common/json.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/updater/page_roles.hpp"

namespace lorewick::updater::prompts {

namespace {

const char* REPLY_FORMAT =
    "## Reply format\n"
    "\n"
    "Edit the pages with your tools first. Then end your reply with one fenced JSON block that gives a\n"
    "verdict for every page of the write set, keyed by its page name, and optional notes:\n"
    "\n"
    "```json\n"
    "{\"verdicts\": {\"<page name>\": {\"verdict\": \"patch\", \"reason\": \"<one sentence>\"}},\n"
    " \"notes\": \"<anything the maintainers should know, or an empty text>\"}\n"
    "```\n"
    "\n"
    "A verdict is one of:\n"
    "- \"no-op\": the page needed no change and you left it as it was;\n"
    "- \"patch\": you edited the page in place;\n"
    "- \"rewrite\": the page is too far from the code to patch; it will be written anew (leave it as it is).\n"
    "\n"
    "Verdicts are checked against the files: a page you changed counts as patched whatever you say.\n";

std::string mode_text(leaf_mode::Mode mode, const std::string& leaf) {
    using leaf_mode::Mode;
    switch (mode) {
        case Mode::edit:
            return "The page of `" + leaf +
                   "` exists. Bring it up to date with the changes below by editing it in place, and adjust the "
                   "related pages where they describe or link to what changed.";
        case Mode::create:
            return "The page of `" + leaf +
                   "` has just been written anew for a new module. Adjust the related pages so that they describe "
                   "and link to it where they should.";
        case Mode::remove:
            return "The module `" + leaf +
                   "` was removed from the module tree and its page deleted. Adjust the related pages so that they "
                   "no longer describe or link to it.";
        case Mode::related_only:
            return "The page of `" + leaf +
                   "` has just been written anew. Do not touch it; adjust only the related pages to the changes "
                   "below.";
        case Mode::regenerate:
        case Mode::rebuild:
            break;
    }
    return "Update the pages of the write set to the changes below.";
}

// The name a component bears: its signature's name, else the last segment
// of its id's symbol part ("pkg/a.py::Cls.meth" -> "meth"), as the
// reference index reads names.
std::string name_borne(const std::string& id, const edgeshift::Signature* signature) {
    if (signature && signature->is_object()) {
        const auto it = signature->find("name");
        if (it != signature->end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    const auto at = id.rfind("::");
    std::string symbol = at == std::string::npos ? id : id.substr(at + 2);
    const auto dot = symbol.rfind('.');
    return dot == std::string::npos ? symbol : symbol.substr(dot + 1);
}

// What became of the component a stale name on the page stood for, so the
// agent can write the new name or take the old one out; none when the
// change set holds no component of that name.
std::optional<std::string> fate_of_name(const std::string& name, const edgeshift::EdgeShift& diff) {
    const auto safe = [](const std::string& text) { return edgeshift::detail::safe_text(text); };
    // The signatures are looked at where they are: a copy of each for every
    // name asked about made a page with many stale names slow to prompt for.
    const auto old_name = [&](const std::string& id, const edgeshift::ChangeRecord* rec) {
        return name_borne(id, rec && rec->old_signature ? &*rec->old_signature : nullptr);
    };
    const auto new_name = [&](const std::string& id, const edgeshift::ChangeRecord* rec) {
        return name_borne(id, rec && rec->new_signature ? &*rec->new_signature : nullptr);
    };
    for (const auto& [old_id, new_id] : diff.renamed) {
        const edgeshift::ChangeRecord* rec = diff.record_for(new_id);
        if (old_name(old_id, rec) == name)
            return "renamed to `" + safe(new_name(new_id, rec)) + "` (`" + safe(new_id) + "`)";
    }
    for (const auto& id : diff.deleted) {
        if (old_name(id, diff.record_for(id)) != name) continue;
        std::string out = "removed (`" + safe(id) + "`)";
        for (const auto& added : diff.added)
            if (new_name(added, diff.record_for(added)) == name) {
                out += "; `" + safe(added) + "` bears the name now";
                break;
            }
        return out;
    }
    for (const auto* changed : {&diff.interface, &diff.body, &diff.edge})
        for (const auto& id : *changed)
            if (new_name(id, diff.record_for(id)) == name) return "changed (`" + safe(id) + "`)";
    return std::nullopt;
}

// The lines after a diff or a page cut to keep the prompt within its
// budget: what is missing, and the tool that reads it.
std::string diff_cut_marker(const std::string& id, std::size_t left_out) {
    return "[... " + common::counted(left_out, "more byte", "more bytes") + " of this diff " +
           (left_out == 1 ? "is" : "are") +
           " left out to keep the prompt within its budget: read the component's current code with read_components(" +
           common::dumps(common::ordered_json::array({edgeshift::detail::safe_text(id)})) + ")]";
}

std::string page_cut_marker(const std::string& path, std::size_t left_out) {
    return "[... " + common::counted(left_out, "more byte", "more bytes") + " of the page " +
           (left_out == 1 ? "is" : "are") +
           " left out to keep the prompt within its budget: read it whole with read_page(" +
           common::dumps(common::ordered_json(path)) + ")]";
}

void add_json_block(std::string& out, const common::ordered_json& value) {
    out += "```json\n";
    out += common::dumps_pretty(value);
    out += "\n```\n";
}

}  // namespace

std::string format_update_system_prompt(const std::string& leaf_name, const std::string& custom_instructions) {
    std::string out =
        "You maintain the documentation of a source repository: one Markdown page per module, in a docs "
        "directory. The code has changed, and you bring the pages of the module `" +
        leaf_name +
        "` and its related pages up to date.\n"
        "\n"
        "Rules:\n"
        "- Change only the files of the write set you are given; every other change is reported.\n"
        "- Keep what is still true; change what the code change made wrong or incomplete.\n"
        "- Keep each page's structure, headings and links; write links as relative paths between pages.\n"
        "- Describe behaviour and purpose, not line-by-line code.\n"
        "- Finish with the verdict block the user prompt describes.\n";
    if (!common::strip(custom_instructions).empty()) {
        out += "\nAdditional instructions:\n";
        out += custom_instructions;
        if (out.back() != '\n') out += '\n';
    }
    return out;
}

namespace {

// "`leaf` is this module's own page; `ancestor` the page of ...".
std::string role_meanings() {
    std::string out;
    for (const auto& [role, meaning] : page_roles::ROLE_MEANINGS()) {
        if (!out.empty()) out += "; ";
        out += "`" + role + "` " + std::string(meaning);
    }
    return out;
}

}  // namespace

namespace {

// A changed component the prompt describes, with its body diff (what a
// budget cuts).
struct ChangedComponent {
    std::string id;
    const edgeshift::ChangeRecord* record;
    std::string diff;
};

std::string safe(const std::string& text) { return edgeshift::detail::safe_text(text); }

// "`a`, `b`"
std::string quoted_list(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "`" : ", `") + safe(id) + "`";
    return out;
}

// What a change record says beyond its id and class, in one line.
std::string record_line(const edgeshift::ChangeRecord& rec) {
    std::vector<std::string> facts;
    if (rec.relative_path) facts.push_back("in `" + safe(*rec.relative_path) + "`");
    if (rec.old_id && *rec.old_id != rec.component_id) facts.push_back("was `" + safe(*rec.old_id) + "`");
    if (rec.similarity) facts.push_back("similarity " + common::format_fixed(*rec.similarity, 2));
    if (rec.signature_changed && rec.old_signature && rec.new_signature)
        facts.push_back("signature " + common::dumps(edgeshift::detail::safe_json(*rec.old_signature)) + " -> " +
                        common::dumps(edgeshift::detail::safe_json(*rec.new_signature)));
    if (!rec.edges_added.empty()) facts.push_back("uses now " + quoted_list(rec.edges_added));
    if (!rec.edges_removed.empty()) facts.push_back("no longer uses " + quoted_list(rec.edges_removed));
    return common::join(facts, "; ");
}

// The components an earlier update left owned by no module, now the
// module's: nothing in the change set describes them, so the prompt says
// what the page owes them.
const char* UNDOCUMENTED_LABEL =
    "No page documents these components of the module yet; describe them on its page (read_components reads their "
    "code)";

// The short line after a text the compact form cut.
std::string short_cut_marker(std::size_t left_out) {
    return "[... " + common::counted(left_out, "byte", "bytes") + " cut]";
}

const char* CHANGED_COMPACT_INTRO =
    "## Changed components\n\nA text cut to keep this prompt within its budget ends with \"[... N bytes cut]\": "
    "read_components reads a component's whole code.\n\n";
const char* COMPONENTS_HEADING = "## Components of the module\n\n";

// A component's line in the list of the module's components.
std::string module_component_line(const std::string& id, const graph::ComponentGraph& graph) {
    std::string out = "- `" + id + "`";
    if (const graph::Node* node = graph.find(id)) {
        std::vector<std::string> facts;
        if (node->component_type) facts.push_back(node->component_type->str());
        if (node->relative_path) facts.push_back(node->relative_path->str());
        if (!facts.empty()) out += " (" + common::join(facts, ", ") + ")";
    }
    return out + "\n";
}

// The user prompt of one leaf's run: its inputs, and one function per
// section. The whole form shows the change report and each change record as
// JSON; when that is over the budget, the compact form says each in a line
// and cuts every long text (the lists, the records' lines, the body diffs,
// the current page) to a share of what the rest leaves, each cut one
// followed by a short marker. Only the headings, one line per changed
// component and the reply format are never cut: a report whose names alone
// do not fit is run in parts (split_report).
class UserPrompt {
public:
    // What each long text may keep, in bulk order (see bulk_texts); none:
    // all of it.
    using Keep = std::vector<std::size_t>;

    UserPrompt(const LeafPrompt& in, const RunPart& part)
        : in_(in), part_(part), changed_(changed_components(in.report, in.diff)) {
        const std::string* leaf_rel = in.page_paths.find(in.leaf_name);
        leaf_path_ = leaf_rel ? *leaf_rel : in.leaf_name + ".md";
    }

    // The whole form, each body diff and the page cut to `keep` (none: all
    // of it); `keep` holds one share per changed component, then the page's.
    std::string text(const Keep* keep) const {
        std::string out = header() + write_set() + change_report() + changed_section(keep) + stale_references() +
                          module_components() + current_page(keep, changed_.size()) + page_list() + reply();
        return common::sanitize_utf8(out);
    }

    // The size of each text the whole form cuts, and the bytes of the
    // markers that would follow each when cut.
    std::vector<std::size_t> bulk_sizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& c : changed_) sizes.push_back(c.diff.size());
        sizes.push_back(in_.leaf_page_text ? in_.leaf_page_text->size() : 0);
        return sizes;
    }
    std::size_t marker_bytes() const {
        std::size_t markers = 0;
        for (const auto& c : changed_)
            if (!c.diff.empty()) markers += diff_cut_marker(c.id, c.diff.size()).size() + 2;
        const std::size_t page_size = in_.leaf_page_text ? in_.leaf_page_text->size() : 0;
        if (page_size) markers += page_cut_marker(leaf_path_, page_size).size() + 2;
        return markers;
    }

    // --- the compact form ---------------------------------------------------

    // The long texts of the compact form, in bulk order: the report's lists,
    // the stale references, the module's components, the list of pages (the
    // names), then per changed component its record line and its body diff,
    // then the current page (the content).
    static constexpr std::size_t NAME_TEXTS = 4;
    std::vector<std::string> bulk_texts() const {
        std::vector<std::string> out{report_lists(), stale_reference_lines(), module_component_lines(),
                                     page_list_lines()};
        for (const auto& c : changed_) {
            out.push_back(record_line(*c.record));
            out.push_back(c.diff);
        }
        out.push_back(in_.leaf_page_text ? *in_.leaf_page_text : std::string());
        return out;
    }

    std::string compact_text(const std::vector<std::string>& bulk, const Keep& keep) const {
        std::string out = header() + write_set();
        out += "## Change report of the module\n\n" + summary_line() + "\n\n";
        out += cut_lines(bulk[0], keep[0]);
        out += changed_compact(bulk, keep);
        if (!in_.report.refch.empty())
            out += "## Stale references on the page\n\nThe page refers to these, which the change renamed, removed "
                   "or changed:\n\n" + cut_lines(bulk[1], keep[1]);
        if (!in_.component_ids.empty()) out += COMPONENTS_HEADING + cut_lines(bulk[2], keep[2]);
        if (in_.leaf_page_text) out += current_page_compact(bulk.back(), keep.back());
        out += "## Pages of the docs directory\n\nLink targets, relative to the docs directory:\n\n" +
               cut_lines(bulk[3], keep[3]);
        return common::sanitize_utf8(out + reply());
    }

    // The bytes that no cut makes smaller: the compact form with every long
    // text cut away (markers included).
    std::size_t fixed_bytes(const std::vector<std::string>& bulk) const {
        return compact_text(bulk, Keep(bulk.size(), 0)).size();
    }
    // What one changed component adds to them (its heading and markers).
    std::size_t heading_bytes(std::size_t i) const {
        const auto& c = changed_[i];
        return heading_floor(c.id, c.record->change_class, c.diff.size());
    }
    // The same for a component of `change_class` whose body diff is
    // `diff_bytes` long: its fences and line ends counted too, since a
    // part's prompt shows some of each text.
    static std::size_t heading_floor(const std::string& id, const std::string& change_class, std::size_t diff_bytes) {
        return component_heading(id, change_class).size() +
               2 * short_cut_marker(std::max(diff_bytes, std::size_t{1})).size() + 24;
    }
    const std::vector<ChangedComponent>& changed() const { return changed_; }

private:
    // Change records of the ids the report names, each once.
    static std::vector<ChangedComponent> changed_components(const deltabrief::LeafReport& report,
                                                            const edgeshift::EdgeShift& diff) {
        std::vector<ChangedComponent> out;
        std::set<std::string> once;
        for (const auto* list : {&report.own, &report.up, &report.context})
            for (const auto& id : *list) {
                if (!once.insert(id).second) continue;
                const edgeshift::ChangeRecord* rec = diff.record_for(id);
                if (!rec) continue;
                const common::ordered_json d = rec->to_dict();
                out.push_back({id, rec, d.contains("diff") && d["diff"].is_string() ? d["diff"].get<std::string>() : ""});
            }
        return out;
    }

    static std::string_view kept(const Keep* keep, std::size_t i, const std::string& text) {
        return !keep || (*keep)[i] >= text.size() ? std::string_view(text) : prompt_budget::head_of(text, (*keep)[i]);
    }

    // A text of lines cut to `keep`, then a blank line; a cut one ends with
    // its marker.
    static std::string cut_lines(const std::string& text, std::size_t keep) {
        if (text.empty()) return "";
        const std::string_view shown = keep >= text.size() ? std::string_view(text) : prompt_budget::head_of(text, keep);
        std::string out(shown);
        if (!out.empty() && out.back() != '\n') out += "\n";
        if (shown.size() < text.size()) out += short_cut_marker(text.size() - shown.size()) + "\n";
        return out + "\n";
    }

    std::string header() const {
        std::string out =
            "# Update of module `" + in_.leaf_name + "` (mode: " + std::string(leaf_mode::mode_name(in_.mode)) + ")\n\n";
        out += mode_text(in_.mode, in_.leaf_name) + "\n\n";
        if (part_.count > 1)
            out += "This is run " + std::to_string(part_.index + 1) + " of " + std::to_string(part_.count) +
                   " on these pages: the change is too large for one prompt, so each run takes its share of the "
                   "changed components. Bring the pages up to date with the changes below and keep what the other "
                   "runs wrote.\n\n";
        if (in_.report.reclustered)
            out += "The module `" + in_.leaf_name +
                   "` is one of the sub-modules that its parent module was split into because it had grown. The "
                   "parent's page should now introduce and link its sub-modules instead of describing their "
                   "components itself.\n\n";
        return out;
    }

    std::string write_set() const {
        std::string out = "## Write set\n\nYou may write these pages and no other file:\n\n";
        for (const auto& [stem, role_list] : in_.roles) {
            const std::string* rel = in_.page_paths.find(stem);
            out += "- `" + stem + "` at `" + (rel ? *rel : stem + ".md") + "`";
            if (!role_list.empty()) out += " (roles: " + common::join(role_list, ", ") + ")";
            out += "\n";
        }
        if (in_.roles.size() > 1)
            out += "\nRoles: " + role_meanings() +
                   ". Edit a related page only where the change makes it wrong: a removed page it links, a component "
                   "it names that was renamed or removed, a description the change contradicts.\n";
        return out + "\n";
    }

    std::string change_report() const {
        std::string out = "## Change report of the module\n\n";
        add_json_block(out, in_.report.to_dict());
        if (!in_.report.undocumented.empty())
            out += "\n" + std::string(UNDOCUMENTED_LABEL) + ": " + quoted_list(in_.report.undocumented) + "\n";
        return out + "\n";
    }

    // "Mode edit: own 192, up 3, refch 2. Each changed component is listed
    // below."
    std::string summary_line() const {
        std::vector<std::string> counts;
        const auto add = [&](const char* name, std::size_t n) {
            if (n) counts.push_back(std::string(name) + " " + std::to_string(n));
        };
        add("own", in_.report.own.size());
        add("up", in_.report.up.size());
        add("context", in_.report.context.size());
        add("stale references", in_.report.refch.size());
        add("entered", in_.report.entered.size());
        add("left", in_.report.left.size());
        add("children added", in_.report.children_added.size());
        add("children removed", in_.report.children_removed.size());
        add("undocumented", in_.report.undocumented.size());
        std::string out = "Mode " + std::string(leaf_mode::mode_name(in_.mode));
        if (!counts.empty()) out += ": " + common::join(counts, ", ");
        return out + ". `own` are the module's changed components, `up` changed components it uses, `context` "
                     "changes next to it that no module tracks.";
    }

    // The report's lists that no other section shows.
    std::string report_lists() const {
        std::string out;
        const auto add = [&](const char* what, const std::vector<std::string>& ids) {
            if (!ids.empty()) out += std::string(what) + ": " + quoted_list(ids) + "\n";
        };
        add("Entered the module", in_.report.entered);
        add("Left the module", in_.report.left);
        add("Sub-modules added", in_.report.children_added);
        add("Sub-modules removed", in_.report.children_removed);
        add(UNDOCUMENTED_LABEL, in_.report.undocumented);
        for (const auto& [id, rule] : in_.report.adopted) out += "Adopted for this update: `" + safe(id) + "` (" + rule + ")\n";
        return out;
    }

    static std::string component_heading(const std::string& id, const std::string& change_class) {
        return "### `" + safe(id) + "` (" + change_class + ")\n";
    }
    static std::string component_heading(const ChangedComponent& c) {
        return component_heading(c.id, c.record->change_class);
    }

    std::string changed_compact(const std::vector<std::string>& bulk, const Keep& keep) const {
        if (changed_.empty()) return "";
        std::string out = CHANGED_COMPACT_INTRO;
        for (std::size_t i = 0; i < changed_.size(); ++i) {
            const std::size_t line = NAME_TEXTS + 2 * i;
            out += component_heading(changed_[i]);
            const std::string& facts = bulk[line];
            const std::string_view facts_shown = kept(&keep, line, facts);
            if (!facts_shown.empty()) out += std::string(facts_shown) + "\n";
            if (facts_shown.size() < facts.size()) out += short_cut_marker(facts.size() - facts_shown.size()) + "\n";
            const std::string& body_diff = bulk[line + 1];
            const std::string_view shown = kept(&keep, line + 1, body_diff);
            if (!shown.empty())
                out += "```diff\n" + std::string(shown) + (shown.back() == '\n' ? "" : "\n") + "```\n";
            if (shown.size() < body_diff.size()) out += short_cut_marker(body_diff.size() - shown.size()) + "\n";
            out += "\n";
        }
        return out;
    }

    std::string current_page_compact(const std::string& page, std::size_t keep) const {
        const std::string_view shown = keep >= page.size() ? std::string_view(page) : prompt_budget::head_of(page, keep);
        std::string out = "## Current page of `" + in_.leaf_name + "`\n\n";
        if (!shown.empty()) {
            out += "````markdown\n" + std::string(shown);
            if (shown.back() != '\n') out += "\n";
            out += "````\n";
        }
        if (shown.size() < page.size()) out += page_cut_marker(leaf_path_, page.size() - shown.size()) + "\n";
        return out + "\n";
    }

    std::string changed_section(const Keep* keep) const {
        if (changed_.empty()) return "";
        std::string out = "## Changed components\n\n";
        for (std::size_t i = 0; i < changed_.size(); ++i) {
            const auto& [id, rec, body_diff] = changed_[i];
            common::ordered_json d = rec->to_dict();
            d.erase("diff");
            out += component_heading(id, rec->change_class) + "\n";
            add_json_block(out, d);
            if (!body_diff.empty()) {
                const std::string_view shown = kept(keep, i, body_diff);
                out += "```diff\n" + std::string(shown) + (shown.empty() || shown.back() == '\n' ? "" : "\n") + "```\n";
                if (shown.size() < body_diff.size()) out += diff_cut_marker(id, body_diff.size() - shown.size()) + "\n";
            }
            out += "\n";
        }
        return out;
    }

    // What a stale reference of the page became, so the agent can put the
    // new name in or take the reference out.
    std::string fate_of_reference(const std::string& ref, const std::map<std::string, std::string>& renamed_to) const {
        if (auto to = renamed_to.find(ref); to != renamed_to.end()) return "renamed to `" + safe(to->second) + "`";
        if (in_.diff.deleted.count(ref)) return "removed";
        if (ref.ends_with(".md")) return "a page that no longer exists";
        if (in_.diff.record_for(ref)) return "changed";
        if (auto fate = fate_of_name(ref, in_.diff)) return *fate;
        return "a name of a component that was renamed, removed or changed";
    }

    std::string stale_reference_lines() const {
        if (in_.report.refch.empty()) return "";
        std::map<std::string, std::string> renamed_to;
        for (const auto& [from, to] : in_.diff.renamed) renamed_to.emplace(from, to);
        std::string out;
        for (const auto& ref : in_.report.refch) out += "- `" + safe(ref) + "`: " + fate_of_reference(ref, renamed_to) + "\n";
        return out;
    }

    std::string stale_references() const {
        if (in_.report.refch.empty()) return "";
        return "## Stale references on the page\n\nThe page refers to these, which the change renamed, removed or "
               "changed:\n\n" + stale_reference_lines() + "\n";
    }

    std::string module_component_lines() const {
        std::string out;
        for (const auto& id : in_.component_ids) out += module_component_line(id, in_.graph);
        return out;
    }

    std::string module_components() const {
        if (in_.component_ids.empty()) return "";
        return COMPONENTS_HEADING + module_component_lines() + "\n";
    }

    std::string current_page(const Keep* keep, std::size_t at) const {
        if (!in_.leaf_page_text) return "";
        const std::string_view shown = kept(keep, at, *in_.leaf_page_text);
        std::string out = "## Current page of `" + in_.leaf_name + "`\n\n````markdown\n" + std::string(shown);
        if (!shown.empty() && shown.back() != '\n') out += "\n";
        out += "````\n";
        if (shown.size() < in_.leaf_page_text->size())
            out += page_cut_marker(leaf_path_, in_.leaf_page_text->size() - shown.size()) + "\n";
        return out + "\n";
    }

    std::string page_list_lines() const {
        std::string out;
        for (const auto& [stem, rel] : in_.page_paths) out += "- `" + stem + "`: `" + rel + "`\n";
        return out;
    }

    std::string page_list() const {
        return "## Pages of the docs directory\n\nLink targets, relative to the docs directory:\n\n" + page_list_lines() +
               "\n";
    }

    std::string reply() const {
        std::vector<std::string> stems;
        for (const auto& [stem, role_list] : in_.roles) stems.push_back("`" + stem + "`");
        return std::string(REPLY_FORMAT) + "\nGive a verdict for each of: " + common::join(stems, ", ") + ".\n";
    }

    const LeafPrompt& in_;
    RunPart part_;
    std::vector<ChangedComponent> changed_;
    std::string leaf_path_;
};

// A cut leaving less than 1/SLIVER of a text leaves a sliver of it.
constexpr std::size_t SLIVER = 4;

// `room` shared among long texts the last of which is the page the agent
// edits in place (`is_diff` tells the body diffs among the others): as
// fair_shares shares it, short texts whole and the long ones an equal share
// each, unless that leaves the page a smaller part of itself than a diff
// keeps of its own. A long page would then lose most of itself beside diffs
// that only say why it changes: the page and the diffs share what the
// other texts leave in proportion to their sizes instead.
template <typename IsDiff>
UserPrompt::Keep shares_beside_page(const std::vector<std::size_t>& sizes, std::size_t room, IsDiff is_diff) {
    UserPrompt::Keep keep = prompt_budget::fair_shares(sizes, room);
    if (sizes.empty()) return keep;
    const std::size_t page = sizes.size() - 1;
    if (keep[page] >= sizes[page]) return keep;
    bool page_cut_harder = false;
    for (std::size_t i = 0; i < page; ++i)
        if (is_diff(i) && keep[i] * sizes[page] > keep[page] * sizes[i]) page_cut_harder = true;
    if (!page_cut_harder) return keep;
    std::size_t pool = room;
    std::size_t total = sizes[page];
    for (std::size_t i = 0; i < page; ++i) {
        if (is_diff(i))
            total += sizes[i];
        else
            pool -= std::min(pool, keep[i]);
    }
    // Each diff its part rounded down, the page what they leave: never a
    // smaller part of itself than theirs.
    std::size_t given = 0;
    for (std::size_t i = 0; i < page; ++i) {
        if (!is_diff(i)) continue;
        keep[i] = sizes[i] * pool / total;
        given += keep[i];
    }
    keep[page] = std::min(sizes[page], pool - given);
    return keep;
}

// The shares of the compact form's long texts in `room` bytes: the names
// (the lists) first, up to half of it, then the content (each changed
// component's record line and body diff, then the page) what they leave.
UserPrompt::Keep compact_shares(const std::vector<std::string>& bulk, std::size_t room) {
    std::vector<std::size_t> names, content;
    std::size_t names_total = 0;
    for (std::size_t i = 0; i < bulk.size(); ++i) {
        (i < UserPrompt::NAME_TEXTS ? names : content).push_back(bulk[i].size());
        if (i < UserPrompt::NAME_TEXTS) names_total += bulk[i].size();
    }
    const std::vector<std::size_t> name_keep = prompt_budget::fair_shares(names, std::min(names_total, room / 2));
    std::size_t used = 0;
    for (const std::size_t k : name_keep) used += k;
    const std::vector<std::size_t> content_keep =
        shares_beside_page(content, room - used, [](std::size_t i) { return i % 2 == 1; });
    UserPrompt::Keep keep = name_keep;
    keep.insert(keep.end(), content_keep.begin(), content_keep.end());
    return keep;
}

// The compact form within `budget` bytes (the system prompt's left out):
// the long texts share the room the rest leaves; a text shown adds its
// fences, so a form over the budget is made again with that much less
// room, and one under it with the room its uncut texts left.
std::string compact_within(const UserPrompt& prompt, std::size_t budget) {
    const std::vector<std::string> bulk = prompt.bulk_texts();
    const std::size_t fixed = prompt.fixed_bytes(bulk);
    std::size_t room = fixed < budget ? budget - fixed : 0;
    std::optional<std::string> best;
    for (int round = 0; round < 8; ++round) {
        std::string text = prompt.compact_text(bulk, compact_shares(bulk, room));
        if (text.size() > budget) {
            if (best || room == 0) return best ? std::move(*best) : text;
            const std::size_t over = text.size() - budget;
            room = room > over ? room - over : 0;
            continue;
        }
        const std::size_t slack = budget - text.size();
        best = std::move(text);
        if (slack < 64) break;
        room += slack;
    }
    return best ? std::move(*best) : prompt.compact_text(bulk, compact_shares(bulk, 0));
}

// Whether the cut of the whole form would leave a body diff or the page a
// small part of itself (under a quarter): the agent would learn next to
// nothing of it, while the compact form's one-line records and cut lists
// leave it more room.
bool leaves_a_sliver(const std::vector<std::size_t>& sizes, const UserPrompt::Keep& keep) {
    for (std::size_t i = 0; i < sizes.size(); ++i)
        if (keep[i] < sizes[i] && keep[i] < sizes[i] / SLIVER) return true;
    return false;
}

std::size_t user_budget(std::size_t system_prompt_bytes, std::size_t budget_tokens) {
    const std::size_t budget = budget_tokens * prompt_budget::BYTES_PER_TOKEN;
    return system_prompt_bytes < budget ? budget - system_prompt_bytes : 0;
}

}  // namespace

LeafPrompt LeafPrompt::with_report(const deltabrief::LeafReport& part) const {
    return LeafPrompt{leaf_name,      mode,       roles, part, diff, component_ids, graph,
                      leaf_page_text, page_paths, system_prompt_bytes, budget_tokens};
}

std::string format_update_user_prompt(const LeafPrompt& in, const RunPart& part) {
    const UserPrompt prompt(in, part);
    std::string whole = prompt.text(nullptr);
    const std::size_t budget = user_budget(in.system_prompt_bytes, in.budget_tokens);
    if (whole.size() <= budget) return whole;
    // Over the budget: the diffs and the page share what the rest leaves,
    // each cut one with room for its marker, while that keeps every record
    // whole; else the compact form.
    const std::vector<std::size_t> sizes = prompt.bulk_sizes();
    std::size_t bulk = 0;
    for (const std::size_t size : sizes) bulk += size;
    const std::size_t fixed = whole.size() - bulk + prompt.marker_bytes();
    if (fixed < budget) {
        // Judged on equal shares: where they would leave a text a sliver,
        // the records' lines free more room than any sharing could. (A
        // page cut harder than a diff gets a larger part in proportion,
        // and no diff a smaller one than the page.)
        if (!leaves_a_sliver(sizes, prompt_budget::fair_shares(sizes, budget - fixed))) {
            const UserPrompt::Keep keep =
                shares_beside_page(sizes, budget - fixed, [](std::size_t) { return true; });
            std::string cut = prompt.text(&keep);
            if (cut.size() <= budget) return cut;
        }
    }
    return compact_within(prompt, budget);
}

namespace {

// The same prompt held to another budget.
LeafPrompt at_budget(const LeafPrompt& in, std::size_t budget_tokens) {
    return LeafPrompt{in.leaf_name,      in.mode,       in.roles,
                      in.report,         in.diff,       in.component_ids,
                      in.graph,          in.leaf_page_text, in.page_paths,
                      in.system_prompt_bytes, budget_tokens};
}

// Whether every run of the leaf fits its budget: each part's prompt whole,
// or its compact form with every long text cut away.
bool fits(const LeafPrompt& in) {
    const std::size_t budget = in.budget_tokens * prompt_budget::BYTES_PER_TOKEN;
    if (in.system_prompt_bytes >= budget) return false;
    const std::size_t room = budget - in.system_prompt_bytes;
    const std::vector<deltabrief::LeafReport> parts = split_report(in);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const LeafPrompt part = in.with_report(parts[i]);
        const UserPrompt prompt(part, RunPart{i, parts.size()});
        if (prompt.fixed_bytes(prompt.bulk_texts()) > room && prompt.text(nullptr).size() > room) return false;
    }
    return true;
}

}  // namespace

std::size_t smallest_budget_tokens(const LeafPrompt& in) {
    // Bytes no budget saves: the system prompt and a run's headings.
    std::size_t low = in.system_prompt_bytes / prompt_budget::BYTES_PER_TOKEN;
    std::size_t high = std::max<std::size_t>(low, 1);
    while (!fits(at_budget(in, high))) {
        low = high;
        high *= 2;
    }
    // The smallest that fits, between the last that did not and `high`.
    while (low + 1 < high) {
        const std::size_t mid = low + (high - low) / 2;
        (fits(at_budget(in, mid)) ? high : low) = mid;
    }
    return high;
}

EditFloor EditFloor::operator+(const EditFloor& o) const {
    return {std::max(system, o.system), repeated + o.repeated, headings + o.headings, std::max(widest, o.widest),
            counted + o.counted, listed + o.listed, components + o.components};
}

EditFloor EditFloor::widest_of(const EditFloor& o) const {
    return {std::max(system, o.system),         std::max(repeated, o.repeated), std::max(headings, o.headings),
            std::max(widest, o.widest),         std::max(counted, o.counted),   std::max(listed, o.listed),
            std::max(components, o.components)};
}

namespace {

// (A sum takes at most as many more digits as what is added has.)
std::size_t digits(std::size_t n) { return std::to_string(n).size(); }

// The bytes a number takes more once `more` is added to it.
std::size_t longer_by(std::size_t n, std::size_t more) { return digits(n + more) - digits(n); }

}  // namespace

EditFloor edit_floor(const LeafPrompt& in) {
    // Measured as split_report measures it: with the heading of a run of
    // several (whose counts may take a few more digits).
    const UserPrompt whole(in, RunPart{0, 2});
    const std::vector<std::string> bulk = whole.bulk_texts();
    EditFloor out;
    out.system = in.system_prompt_bytes;
    for (std::size_t i = 0; i < whole.changed().size(); ++i) {
        out.headings += whole.heading_bytes(i);
        out.widest = std::max(out.widest, whole.heading_bytes(i));
    }
    const std::size_t fixed = whole.fixed_bytes(bulk);
    out.repeated = (fixed > out.headings ? fixed - out.headings : 0) + 8;
    // What the first component entered opens: its section, the marker of a
    // list cut away (a byte more once plural), and its counts in the
    // summary line.
    const std::size_t marker = short_cut_marker(1).size() + 3;
    if (whole.changed().empty()) out.repeated += std::string(CHANGED_COMPACT_INTRO).size();
    out.repeated += bulk[0].empty() ? marker : 1;
    out.repeated += in.component_ids.empty() ? std::string(COMPONENTS_HEADING).size() + marker : 1;
    out.repeated += std::string(", own 0, entered 0, undocumented 0").size();
    out.listed = bulk[0].size();
    out.components = bulk[2].size();
    return out;
}

EditFloor entered_component_floor(const std::string& id, const edgeshift::EdgeShift& diff,
                                  const graph::ComponentGraph& graph) {
    EditFloor out;
    // Its line in the report's lists (entered, and undocumented when no
    // record describes it) and among the module's components: cut away,
    // they only lengthen the number their marker gives, as it lengthens
    // the summary line's counts.
    out.counted = 1;
    out.listed = 2 * (safe(id).size() + 4);
    out.components = module_component_line(id, graph).size();
    if (const edgeshift::ChangeRecord* rec = diff.record_for(id)) {
        const std::size_t diff_bytes = edgeshift::detail::safe_text(rec->diff).size();
        out.headings = UserPrompt::heading_floor(id, rec->change_class, std::max(diff_bytes, record_line(*rec).size()));
        out.widest = out.headings;
    }
    return out;
}

bool edit_floor_fits(const EditFloor& base, const EditFloor& entered, std::size_t budget_tokens) {
    const std::size_t budget = budget_tokens * prompt_budget::BYTES_PER_TOKEN;
    const EditFloor floor = base + entered;
    if (floor.system >= budget) return false;
    const std::size_t room = budget - floor.system;
    const std::size_t repeated = floor.repeated + longer_by(base.listed, entered.listed) +
                                 longer_by(base.components, entered.components) +
                                 (entered.counted ? 3 * digits(entered.counted) : 0);
    if (repeated + floor.headings <= room) return true;
    // Split over runs (split_report): each run takes what every one repeats
    // and a share of the headings within three quarters of the room, or
    // one heading alone.
    return repeated < room / 4 * 3 && repeated + floor.widest <= room;
}

std::vector<deltabrief::LeafReport> split_report(const LeafPrompt& in) {
    const deltabrief::LeafReport& report = in.report;
    const UserPrompt whole(in, RunPart{0, 2});
    const std::size_t budget = user_budget(in.system_prompt_bytes, in.budget_tokens);
    const std::size_t fixed = whole.fixed_bytes(whole.bulk_texts());
    // The headings may take three quarters of the budget: the rest is for
    // what they name.
    const std::size_t limit = budget / 4 * 3;
    if (fixed <= limit || whole.changed().empty()) return {report};
    std::size_t headings = 0;
    for (std::size_t i = 0; i < whole.changed().size(); ++i) headings += whole.heading_bytes(i);
    const std::size_t base = fixed > headings ? fixed - headings : 0;
    // When what every part repeats is over the limit on its own, more runs
    // would not make any of them fit.
    if (base >= limit) return {report};
    const std::size_t allowance = limit - base;
    // Consecutive runs of changed components, each within the allowance
    // (at least one a part).
    std::vector<std::set<std::string>> chunks(1);
    std::size_t used = 0;
    for (std::size_t i = 0; i < whole.changed().size(); ++i) {
        const std::size_t cost = whole.heading_bytes(i);
        if (!chunks.back().empty() && used + cost > allowance) {
            chunks.emplace_back();
            used = 0;
        }
        chunks.back().insert(whole.changed()[i].id);
        used += cost;
    }
    if (chunks.size() == 1) return {report};
    std::vector<deltabrief::LeafReport> parts;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        deltabrief::LeafReport part(report.leaf_path, report.mode);
        part.reclustered = report.reclustered;
        const auto keep_in = [&](const std::vector<std::string>& ids) {
            std::vector<std::string> out;
            for (const auto& id : ids)
                if (chunks[k].contains(id)) out.push_back(id);
            return out;
        };
        part.own = keep_in(report.own);
        part.up = keep_in(report.up);
        part.context = keep_in(report.context);
        for (const auto& [id, rule] : report.adopted)
            if (chunks[k].contains(id)) part.adopted.insert_or_assign(id, rule);
        // What is not a changed component goes with the first part.
        if (k == 0) {
            part.refch = report.refch;
            part.entered = report.entered;
            part.left = report.left;
            part.children_added = report.children_added;
            part.children_removed = report.children_removed;
            part.undocumented = report.undocumented;
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace lorewick::updater::prompts
