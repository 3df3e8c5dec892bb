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
std::string name_borne(const std::string& id, const std::optional<edgeshift::Signature>& signature) {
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
    const auto old_name = [&](const std::string& id, const edgeshift::ChangeRecord* rec) {
        return name_borne(id, rec ? rec->old_signature : std::nullopt);
    };
    const auto new_name = [&](const std::string& id, const edgeshift::ChangeRecord* rec) {
        return name_borne(id, rec ? rec->new_signature : std::nullopt);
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
    return "[... " + std::to_string(left_out) + " more bytes of this diff are left out to keep the prompt within its "
           "budget: read the component's current code with read_components(" +
           common::dumps(common::ordered_json::array({edgeshift::detail::safe_text(id)})) + ")]";
}

std::string page_cut_marker(const std::string& path, std::size_t left_out) {
    return "[... " + std::to_string(left_out) + " more bytes of the page are left out to keep the prompt within its "
           "budget: read it whole with read_page(" + common::dumps(common::ordered_json(path)) + ")]";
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

// The user prompt of one leaf's run: its inputs, and one function per
// section. The bulky texts (each body diff, then the current page) are what
// a budget cuts: `Keep` holds what each may keep, in that order.
class UserPrompt {
public:
    using Keep = std::vector<std::size_t>;

    UserPrompt(const std::string& leaf_name, leaf_mode::Mode mode, const WriteRoles& roles,
               const deltabrief::LeafReport& report, const edgeshift::EdgeShift& diff,
               const std::vector<std::string>& component_ids, const graph::ComponentGraph& graph,
               const std::optional<std::string>& leaf_page_text, const pageplan::PageMap& page_paths)
        : leaf_name_(leaf_name), mode_(mode), roles_(roles), report_(report), diff_(diff),
          component_ids_(component_ids), graph_(graph), leaf_page_text_(leaf_page_text), page_paths_(page_paths),
          changed_(changed_components(report, diff)) {
        const std::string* leaf_rel = page_paths.find(leaf_name);
        leaf_path_ = leaf_rel ? *leaf_rel : leaf_name + ".md";
    }

    // The whole prompt, each bulky text cut to `keep` (none: all of it).
    std::string text(const Keep* keep) const {
        std::string out = header() + write_set() + change_report() + changed_section(keep) + stale_references() +
                          module_components() + current_page(keep) + page_list() + reply();
        return common::sanitize_utf8(out);
    }

    // The size of each bulky text, and the bytes of the markers that would
    // follow each when cut.
    std::vector<std::size_t> bulk_sizes() const {
        std::vector<std::size_t> sizes;
        for (const auto& c : changed_) sizes.push_back(c.diff.size());
        sizes.push_back(leaf_page_text_ ? leaf_page_text_->size() : 0);
        return sizes;
    }
    std::size_t marker_bytes() const {
        std::size_t markers = 0;
        for (const auto& c : changed_)
            if (!c.diff.empty()) markers += diff_cut_marker(c.id, c.diff.size()).size() + 2;
        const std::size_t page_size = leaf_page_text_ ? leaf_page_text_->size() : 0;
        if (page_size) markers += page_cut_marker(leaf_path_, page_size).size() + 2;
        return markers;
    }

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

    std::string header() const {
        std::string out =
            "# Update of module `" + leaf_name_ + "` (mode: " + std::string(leaf_mode::mode_name(mode_)) + ")\n\n";
        out += mode_text(mode_, leaf_name_) + "\n\n";
        if (report_.reclustered)
            out += "The module `" + leaf_name_ +
                   "` is one of the sub-modules that its parent module was split into because it had grown. The "
                   "parent's page should now introduce and link its sub-modules instead of describing their "
                   "components itself.\n\n";
        return out;
    }

    std::string write_set() const {
        std::string out = "## Write set\n\nYou may write these pages and no other file:\n\n";
        for (const auto& [stem, role_list] : roles_) {
            const std::string* rel = page_paths_.find(stem);
            out += "- `" + stem + "` at `" + (rel ? *rel : stem + ".md") + "`";
            if (!role_list.empty()) out += " (roles: " + common::join(role_list, ", ") + ")";
            out += "\n";
        }
        if (roles_.size() > 1)
            out += "\nRoles: " + role_meanings() +
                   ". Edit a related page only where the change makes it wrong: a removed page it links, a component "
                   "it names that was renamed or removed, a description the change contradicts.\n";
        return out + "\n";
    }

    std::string change_report() const {
        std::string out = "## Change report of the module\n\n";
        add_json_block(out, report_.to_dict());
        return out + "\n";
    }

    std::string changed_section(const Keep* keep) const {
        if (changed_.empty()) return "";
        std::string out = "## Changed components\n\n";
        for (std::size_t i = 0; i < changed_.size(); ++i) {
            const auto& [id, rec, body_diff] = changed_[i];
            common::ordered_json d = rec->to_dict();
            d.erase("diff");
            out += "### `" + edgeshift::detail::safe_text(id) + "` (" + rec->change_class + ")\n\n";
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
        if (auto to = renamed_to.find(ref); to != renamed_to.end())
            return "renamed to `" + edgeshift::detail::safe_text(to->second) + "`";
        if (diff_.deleted.count(ref)) return "removed";
        if (ref.ends_with(".md")) return "a page that no longer exists";
        if (diff_.record_for(ref)) return "changed";
        if (auto fate = fate_of_name(ref, diff_)) return *fate;
        return "a name of a component that was renamed, removed or changed";
    }

    std::string stale_references() const {
        if (report_.refch.empty()) return "";
        std::map<std::string, std::string> renamed_to;
        for (const auto& [from, to] : diff_.renamed) renamed_to.emplace(from, to);
        std::string out = "## Stale references on the page\n\nThe page refers to these, which the change renamed, "
                          "removed or changed:\n\n";
        for (const auto& ref : report_.refch)
            out += "- `" + edgeshift::detail::safe_text(ref) + "`: " + fate_of_reference(ref, renamed_to) + "\n";
        return out + "\n";
    }

    std::string module_components() const {
        if (component_ids_.empty()) return "";
        std::string out = "## Components of the module\n\n";
        for (const auto& id : component_ids_) {
            out += "- `" + id + "`";
            if (const graph::Node* node = graph_.find(id)) {
                std::vector<std::string> facts;
                if (node->component_type) facts.push_back(node->component_type->str());
                if (node->relative_path) facts.push_back(node->relative_path->str());
                if (!facts.empty()) out += " (" + common::join(facts, ", ") + ")";
            }
            out += "\n";
        }
        return out + "\n";
    }

    std::string current_page(const Keep* keep) const {
        if (!leaf_page_text_) return "";
        const std::string_view shown = kept(keep, changed_.size(), *leaf_page_text_);
        std::string out = "## Current page of `" + leaf_name_ + "`\n\n````markdown\n" + std::string(shown);
        if (!shown.empty() && shown.back() != '\n') out += "\n";
        out += "````\n";
        if (shown.size() < leaf_page_text_->size())
            out += page_cut_marker(leaf_path_, leaf_page_text_->size() - shown.size()) + "\n";
        return out + "\n";
    }

    std::string page_list() const {
        std::string out = "## Pages of the docs directory\n\nLink targets, relative to the docs directory:\n\n";
        for (const auto& [stem, rel] : page_paths_) out += "- `" + stem + "`: `" + rel + "`\n";
        return out + "\n";
    }

    std::string reply() const {
        std::vector<std::string> stems;
        for (const auto& [stem, role_list] : roles_) stems.push_back("`" + stem + "`");
        return std::string(REPLY_FORMAT) + "\nGive a verdict for each of: " + common::join(stems, ", ") + ".\n";
    }

    const std::string& leaf_name_;
    leaf_mode::Mode mode_;
    const WriteRoles& roles_;
    const deltabrief::LeafReport& report_;
    const edgeshift::EdgeShift& diff_;
    const std::vector<std::string>& component_ids_;
    const graph::ComponentGraph& graph_;
    const std::optional<std::string>& leaf_page_text_;
    const pageplan::PageMap& page_paths_;
    std::vector<ChangedComponent> changed_;
    std::string leaf_path_;
};

}  // namespace

std::string format_update_user_prompt(const std::string& leaf_name, leaf_mode::Mode mode, const WriteRoles& roles,
                                      const deltabrief::LeafReport& report, const edgeshift::EdgeShift& diff,
                                      const std::vector<std::string>& component_ids, const graph::ComponentGraph& graph,
                                      const std::optional<std::string>& leaf_page_text,
                                      const pageplan::PageMap& page_paths, std::size_t system_prompt_bytes,
                                      std::size_t budget_tokens) {
    const UserPrompt prompt(leaf_name, mode, roles, report, diff, component_ids, graph, leaf_page_text, page_paths);
    std::string whole = prompt.text(nullptr);
    const std::size_t budget = budget_tokens * prompt_budget::BYTES_PER_TOKEN;
    const std::size_t used = system_prompt_bytes + whole.size();
    if (used <= budget) return whole;
    // Over the budget: the diffs and the page share what the rest leaves,
    // each cut one with room for its marker.
    const std::vector<std::size_t> sizes = prompt.bulk_sizes();
    std::size_t bulk = 0;
    for (const std::size_t size : sizes) bulk += size;
    const std::size_t fixed = used - bulk + prompt.marker_bytes();
    const UserPrompt::Keep keep = prompt_budget::fair_shares(sizes, fixed < budget ? budget - fixed : 0);
    return prompt.text(&keep);
}

}  // namespace lorewick::updater::prompts
