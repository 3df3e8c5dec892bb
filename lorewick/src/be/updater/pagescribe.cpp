/*
 * Carries out the page work of one leaf in an update. PageScribeRunner::run chooses, from the
 * leaf's mode and the options, between removing the page, writing it anew through the module
 * agent, and having the editing agent patch it along with its related pages. Every backend call is
 * timed and entered in the shared UpdateRecord as a CallCost, and every page touched gets a
 * PageVerdict. A regeneration sets the old page aside first and puts it back when the run fails or
 * writes nothing. An edit may be split into several parts; the verdicts of those parts, and of
 * parts finished before a stop, are merged so that each page keeps its strongest verdict. A usage
 * limit or an interruption is recorded and rethrown, while other errors stay with the leaf.
 */
#include "lorewick/src/be/updater/pagescribe.hpp"

#include <algorithm>
#include <chrono>

#include "common/errors.hpp"
#include "common/files.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "lorewick/src/be/updater/page_roles.hpp"
#include "lorewick/src/be/updater/pagestore.hpp"

namespace lorewick::updater::pagescribe {

namespace P = pagestore;
using leaf_mode::Mode;

namespace {

const common::log::Logger logger{"lorewick.src.be.updater.pagescribe"};

// "Kind: message", valid UTF-8 whatever the message held.
std::string error_text(const std::exception& e) { return common::sanitize_utf8(common::kind_of(e) + ": " + e.what()); }

// The error text of a call that a stop request (a signal) cut short.
const std::string INTERRUPTED = "Interrupted: the run was stopped by a signal";

// Measures with steady_clock, so a change of the wall clock during a call cannot give a negative
// duration.
class Stopwatch {
public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_;
};

// Holds the copies of a page set aside during a regeneration. Whatever ends
// the run early (a cancellation, a failing record or page store), they go
// back; a failure to put one back then is logged, never raised over the first
// error.
class AsideGuard {
public:
    // Sets aside every file the page store takes for the stem's page (a page
    // can have a stray second copy at the root), so the module agent sees no
    // page and runs.
    AsideGuard(const std::string& docs_dir, const std::string& stem) {
        // Each set_aside call moves one copy away, until it returns none. The cap bounds the loop.
        constexpr size_t MAX_COPIES = 8;  // the store sees at most two places
        try {
            while (asides_.size() < MAX_COPIES) {
                std::optional<pagestore::SetAside> a = pagestore::set_aside(docs_dir, stem);
                if (!a) break;
                asides_.push_back(std::move(*a));
            }
        } catch (...) {
            put_back_quietly();
            throw;
        }
    }
    AsideGuard(const AsideGuard&) = delete;
    AsideGuard& operator=(const AsideGuard&) = delete;
    // Restores whatever is still held, so an exception unwinding through _regenerate_leaf puts the
    // old page back. After restore or discard the list is empty, and this does nothing.
    ~AsideGuard() { put_back_quietly(); }
    bool held() const { return !asides_.empty(); }
    void restore() {
        while (!asides_.empty()) {
            // Copies go back newest first. Each one leaves the list before it is restored, so the
            // destructor does not try it again.
            pagestore::SetAside a = std::move(asides_.back());
            asides_.pop_back();
            pagestore::restore(a);
        }
    }
    void discard() {
        while (!asides_.empty()) {
            pagestore::SetAside a = std::move(asides_.back());
            asides_.pop_back();
            pagestore::discard(a);
        }
    }

private:
    void put_back_quietly() noexcept {
        for (auto it = asides_.rbegin(); it != asides_.rend(); ++it) {
            try {
                pagestore::restore(*it);
            } catch (const std::exception& e) {
                logger->error("Putting back {} failed: {}", it->path, e.what());
            }
        }
        asides_.clear();
    }
    std::vector<pagestore::SetAside> asides_;
};

// Ranks the verdicts: rewrite 2, patch 1, and anything else, no-op or unknown, 0.
int strength(const std::string& verdict) { return verdict == "rewrite" ? 2 : verdict == "patch" ? 1 : 0; }

// Each page of `more` whose verdict is stronger than `into`'s.
void merge_strongest(VerdictMap& into, const VerdictMap& more) {
    for (const auto& [page, v] : more) {
        const verdicts::Verdict* so_far = into.find(page);
        // Only a strictly stronger verdict replaces the one held; on a tie, the earlier reason
        // stays. For example, part 1 patch and part 2 no-op keep the patch, while a rewrite in
        // part 2 replaces it.
        if (!so_far || strength(v.verdict) > strength(so_far->verdict)) into.insert_or_assign(page, v);
    }
}

// A report with nothing left to edit for.
bool nothing_left(const deltabrief::LeafReport& r) {
    return r.own.empty() && r.up.empty() && r.context.empty() && r.adopted.empty() && r.refch.empty() &&
           r.entered.empty() && r.left.empty() && r.children_added.empty() && r.children_removed.empty();
}

// Agent notes are stored in detector_notes as "[leaf] agent notes: ...", cut to 500 code points.
const std::string NOTES_PREFIX = "] agent notes: ";
constexpr size_t NOTES_LIMIT = 500;

}  // namespace

PageScribeRunner::PageScribeRunner(const config::Config& config_, backend::LLMBackend& backend_, std::string docs_dir_,
                                   const graph::ComponentGraph& graph_, module_tree::ModuleTree& tree_,
                                   const edgeshift::EdgeShift& diff_, const options::UpdateOptions& opts_,
                                   records::UpdateRecord& record_)
    : config(config_),
      backend(backend_),
      docs_dir(std::move(docs_dir_)),
      graph(graph_),
      tree(tree_),
      diff(diff_),
      opts(opts_),
      record(record_),
      custom_instructions(config_.get_prompt_addition()) {}

void PageScribeRunner::_remove_page(const std::string& stem, const std::string& by_leaf, const std::string& reason,
                                    const std::vector<std::string>& module_path) {
    // The tree on disk is already the repaired one, which has lost a deleted
    // module: its page nested under its parents' folders is found by the
    // module's old place.
    if (!P::remove_page(docs_dir, stem) && !P::remove_module_page(docs_dir, module_path)) return;
    // Reached only when one of the two removals found a page, so the verdict is recorded as
    // written.
    record.pages_removed.push_back(stem);
    record.add_verdict(records::PageVerdict{stem, "delete", reason, by_leaf, true});
}

void PageScribeRunner::_regenerate_leaf(const std::string& leaf_name, const std::vector<std::string>& module_path,
                                        const std::vector<std::string>& component_ids, const std::string& why) {
    // The old page goes aside rather than away, so a failed run loses nothing.
    AsideGuard aside(docs_dir, leaf_name);
    // Right after construction, held() tells whether any copy existed, which decides between
    // "rewrite" and "create" in the record.
    const bool existed = aside.held();
    const std::string kind = existed ? "rewrite" : "create";
    // The overview's run is told the repository's name, as `generate` tells
    // it; its page is the overview page all the same.
    std::string run_name = leaf_name;
    // Only the overview (empty module path) is renamed, and only when the basename of the
    // repository folder is a safe component; otherwise the leaf name is used.
    if (module_path.empty() && !config.repo_path.empty()) {
        std::string repo_name = common::paths::basename(common::paths::abspath(config.repo_path));
        if (common::paths::is_safe_component(repo_name)) run_name = std::move(repo_name);
    }
    Stopwatch watch;
    std::optional<std::string> error;
    try {
        common::interrupt::stop_wins(
            [&] { backend.run_module_agent_on(tree, run_name, graph, component_ids, module_path, docs_dir); });
    } catch (const backend::UsageLimitError& e) {
        // Not a failure of this leaf alone: the update stops here, and the
        // old page goes back as the guard unwinds.
        logger->error("Regenerating {} stopped: {}", leaf_name, e.what());
        // The usage limit is recorded without usage and rethrown. The guard's destructor then puts
        // the old page back.
        record.add_call(records::CallCost{kind, leaf_name, watch.seconds(), std::nullopt, error_text(e)});
        throw;
    } catch (const std::exception& e) {
        // Any other error is kept for the call record and the verdict. Nothing is thrown, so the
        // next leaf proceeds.
        error = error_text(e);
        logger->error("Regenerating {} failed: {}", leaf_name, e.what());
    } catch (const common::Interruption&) {
        record.add_call(records::CallCost{kind, leaf_name, watch.seconds(), std::nullopt, INTERRUPTED});
        throw;
    }
    // A failed call finished no run: the backend's last usage is an earlier
    // call's and is not counted again.
    std::optional<common::ordered_json> usage;
    if (!error) usage = backend.last_usage;
    record.add_call(records::CallCost{kind, leaf_name, watch.seconds(), usage, error});
    // The page counts as written only if it exists after the call.
    bool written = P::page_exists(docs_dir, leaf_name);
    if (aside.held()) {
        // On a failure, or when no page was written, the held copies come back and the verdict
        // says not written. On success the copies are dropped. With nothing held (a create),
        // `written` keeps what page_exists reported, even after an error.
        if (error || !written) {
            aside.restore();
            written = false;
        } else {
            aside.discard();
        }
    }
    record.add_verdict(records::PageVerdict{leaf_name, kind, why, leaf_name, written});
    if (written) record.pages_written.push_back(leaf_name);
}

// With related-page patching off, only the pages that hold the ancestor role are removed; pages
// with the other roles are left as they are.
void PageScribeRunner::_legacy_invalidate(const WriteRoles& related, const std::string& by_leaf) {
    for (const auto& [stem, roles] : related)
        if (std::find(roles.begin(), roles.end(), page_roles::ROLE_ANCESTOR) != roles.end())
            _remove_page(stem, by_leaf, REASON_ANCESTOR);
}

backend::LoreWickDeps PageScribeRunner::_deps(const std::string& leaf_name, const std::vector<std::string>& module_path,
                                              std::optional<std::set<std::string>> allowed) const {
    // The registry starts empty, the depth starts at 1, and `allowed` limits which files the agent
    // may write. `components`, `module_tree` and `config` point at objects the runner holds by
    // reference.
    backend::LoreWickDeps deps;
    deps.absolute_docs_path = docs_dir;
    deps.absolute_repo_path = common::paths::abspath(config.repo_path);
    deps.registry = common::ordered_json::object();
    deps.components = &graph;
    deps.path_to_current_module = module_path;
    deps.current_module_name = leaf_name;
    deps.module_tree = &tree;
    deps.max_depth = config.max_depth;
    deps.current_depth = 1;
    deps.config = &config;
    deps.custom_instructions = custom_instructions;
    deps.allowed_write_paths = std::move(allowed);
    return deps;
}

pageplan::PageMap PageScribeRunner::_page_paths(const WriteRoles& roles) const {
    const P::PageFinder pages(docs_dir);
    // Paths are layered in three steps: first the layout's paths for the tree, then the files
    // listed on disk override them, then each stem is pointed at the page store's own place for
    // it.
    pageplan::PageMap paths = pageplan::doc_relpaths(tree, pageplan::read_layout(docs_dir));
    for (const auto& [stem, rel] : pageplan::list_doc_files(docs_dir)) paths.insert_or_assign(stem, rel);
    // A module's page is at its own place, whatever else shares its name.
    std::vector<std::string> stems;
    // The stems are copied out first, so the map is not changed while it is iterated.
    for (const auto& [stem, rel] : paths) stems.push_back(stem);
    for (const auto& stem : stems) {
        try {
            paths.insert_or_assign(stem, pages.rel(stem));
        } catch (const common::ValueError&) {
            // A stem that is no safe page name keeps the listed path.
        }
    }
    // Write-set stems are resolved without the catch, so an unsafe write-set stem raises here.
    for (const auto& [stem, role_list] : roles) paths.insert_or_assign(stem, pages.rel(stem));
    return paths;
}

std::optional<std::string> PageScribeRunner::leaf_page(const std::string& leaf_name, const WriteRoles& roles) const {
    // Only a leaf whose own page is in the write set gets its text read; a related-only run sends
    // no leaf page.
    if (!roles.contains(leaf_name)) return std::nullopt;
    return P::read_page(docs_dir, leaf_name);
}

VerdictMap PageScribeRunner::_run_editing_agent(const std::string& leaf_name,
                                                const std::vector<std::string>& module_path, Mode mode,
                                                const WriteRoles& roles, const deltabrief::LeafReport& report,
                                                const std::vector<std::string>& component_ids,
                                                const std::string& kind, const prompts::RunPart& part) {
    // An empty write set makes no call and records nothing.
    if (roles.empty()) return {};
    std::set<std::string> allowed;
    // The agent may write exactly the page-store paths of the write-set stems.
    for (const auto& [stem, role_list] : roles) allowed.insert(P::page_path(docs_dir, stem));
    const backend::LoreWickDeps deps = _deps(leaf_name, module_path, std::move(allowed));
    const std::string system_prompt = prompts::format_update_system_prompt(leaf_name, custom_instructions);
    std::optional<std::string> leaf_page_text;
    try {
        leaf_page_text = leaf_page(leaf_name, roles);
    } catch (const std::exception& e) {
        // No agent can edit a page that no reader takes: the call fails
        // unrun, and the next leaf proceeds.
        if (!dynamic_cast<const common::files::RefusedUnread*>(&e)) throw;
        logger->error("Update agent for {} failed: {}", leaf_name, e.what());
        record.add_call(records::CallCost{kind, leaf_name, 0.0, std::nullopt, error_text(e)});
        return {};
    }
    const pageplan::PageMap page_paths = _page_paths(roles);
    const std::string user_prompt = prompts::format_update_user_prompt(
        prompts::LeafPrompt{leaf_name, mode, roles, report, diff, component_ids, graph, leaf_page_text, page_paths,
                            system_prompt.size(), config::prompt_budget_tokens(config)},
        part);
    // Page hashes taken before and after the call show which pages really changed on disk,
    // whatever the agent says.
    const P::PageHashes before = P::page_hashes(docs_dir);

    Stopwatch watch;
    std::optional<std::string> error;
    std::string text;
    std::optional<common::ordered_json> usage;
    try {
        backend::AgentReply reply =
            common::interrupt::stop_wins([&] { return backend.run_update_agent(system_prompt, user_prompt, deps); });
        text = std::move(reply.text);
        usage = std::move(reply.usage);
    } catch (const backend::UsageLimitError& e) {
        // The update stops here: no verdicts read from a run that never
        // answered.
        logger->error("Update agent for {} stopped: {}", leaf_name, e.what());
        record.add_call(records::CallCost{kind, leaf_name, watch.seconds(), std::nullopt, error_text(e)});
        throw;
    } catch (const std::exception& e) {
        error = error_text(e);
        logger->error("Update agent for {} failed: {}", leaf_name, e.what());
    } catch (const common::Interruption&) {
        record.add_call(records::CallCost{kind, leaf_name, watch.seconds(), std::nullopt, INTERRUPTED});
        throw;
    }
    const double seconds = watch.seconds();
    record.add_call(records::CallCost{kind, leaf_name, seconds, usage, error});

    const P::PageHashes after = P::page_hashes(docs_dir);
    const std::set<std::string> changed = P::changed_pages(before, after);

    // After a failed call `text` is still empty, so no verdicts are parsed and every page falls to
    // the disk check below.
    verdicts::ParsedReply parsed = verdicts::parse_verdicts(text);
    VerdictMap& result = parsed.verdicts;
    if (!parsed.notes.empty())
        record.detector_notes.push_back("[" + leaf_name + NOTES_PREFIX + common::cp_slice(parsed.notes, 0, NOTES_LIMIT));

    // Each write-set page gets a verdict checked against the disk. An unknown verdict becomes
    // patch if the page changed, else no-op. A no-op on a changed page becomes patch, with a note.
    // A patch on an unchanged page stays patch, with a note. A rewrite stands. A missing verdict
    // comes from the disk, with a note.
    for (const auto& [page, role_list] : roles) {
        const bool on_disk = changed.count(page) != 0;
        std::string verdict, reason;
        if (const verdicts::Verdict* v = result.find(page)) {
            verdict = v->verdict;
            reason = v->reason;
            if (verdict != "no-op" && verdict != "patch" && verdict != "rewrite") {
                verdict = on_disk ? "patch" : "no-op";
            } else if (verdict == "no-op" && on_disk) {
                verdict = "patch";
                reason = common::strip(reason + " [page changed on disk]");
            } else if (verdict == "patch" && !on_disk) {
                reason = common::strip(reason + " [no change on disk]");
            }
        } else {
            verdict = on_disk ? "patch" : "no-op";
            reason = std::string("no verdict returned by agent") + (on_disk ? " (page changed on disk)" : "");
        }
        record.add_verdict(records::PageVerdict{page, verdict, reason, leaf_name, on_disk});
        if (on_disk) record.pages_written.push_back(page);
        // The checked verdict replaces the agent's in the returned map, which _edit_in_parts
        // merges across parts.
        result.insert_or_assign(page, verdicts::Verdict{verdict, reason});
    }

    // Each changed page outside the write set is logged and recorded as a violation; nothing is
    // reverted here.
    for (const auto& page : changed) {
        if (roles.contains(page)) continue;
        common::ordered_json violation = common::ordered_json::object();
        violation["leaf"] = leaf_name;
        violation["page"] = common::sanitize_utf8(page);  // a file name on disk
        violation["note"] = "changed outside the write set";
        record.write_set_violations.push_back(std::move(violation));
        logger->error("Write-set violation: {} changed while updating {}", page, leaf_name);
    }
    // `result` is a reference into `parsed`, so the move is written out; returning it plainly
    // would copy the map.
    return std::move(result);
}

VerdictMap PageScribeRunner::_edit_in_parts(const std::string& leaf_name, const std::vector<std::string>& module_path,
                                            Mode mode, const WriteRoles& roles, const deltabrief::LeafReport& report,
                                            const std::vector<std::string>& component_ids) {
    if (roles.empty()) return {};
    std::optional<std::string> leaf_page_text;
    try {
        leaf_page_text = leaf_page(leaf_name, roles);
    } catch (const std::exception& e) {
        // Each part's call fails on it, saying why.
        if (!dynamic_cast<const common::files::RefusedUnread*>(&e)) throw;
    }
    const std::optional<VerdictMap>& resumed = in_parts.resumed;
    // Everything was covered before the stop: the finished parts' verdicts
    // stand.
    if (resumed && nothing_left(report)) return record_resumed(*resumed, {}, leaf_name);
    const pageplan::PageMap page_paths = _page_paths(roles);
    // split_report divides the report into parts at the configured prompt budget, and each part
    // gets one agent call.
    const std::vector<deltabrief::LeafReport> parts = prompts::split_report(prompts::LeafPrompt{
        leaf_name, mode, roles, report, diff, component_ids, graph, leaf_page_text, page_paths,
        prompts::format_update_system_prompt(leaf_name, custom_instructions).size(),
        config::prompt_budget_tokens(config)});
    // A page's verdict is the strongest of its parts': one patched in the
    // first part and left alone by the rest was patched.
    VerdictMap verdicts = resumed ? *resumed : VerdictMap{};
    VerdictMap ran;  // this run's own
    // Progress is reported only when a callback is set and there is more than one part, or a
    // resume. A single fresh part stores no per-part progress.
    const bool log_parts = in_parts.part_done && (parts.size() > 1 || resumed);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t calls_before = record.calls.size();
        const VerdictMap part = _run_editing_agent(leaf_name, module_path, mode, roles, parts[i], component_ids,
                                                   "pagescribe", prompts::RunPart{i, parts.size()});
        merge_strongest(verdicts, part);
        merge_strongest(ran, part);
        // A part counts as finished only if it added a call to the record and that call carries no
        // error. A refused read adds a call with an error, so it is not reported.
        const bool finished = record.calls.size() > calls_before && !record.calls.back().error;
        // The callback gets the merged verdicts so far, the resumed ones included.
        if (log_parts && finished) in_parts.part_done(parts[i], verdicts);
    }
    if (resumed) record_resumed(*resumed, ran, leaf_name);
    return verdicts;
}

VerdictMap PageScribeRunner::record_resumed(const VerdictMap& resumed, const VerdictMap& ran,
                                            const std::string& leaf_name) {
    // The record of this run says what the finished parts did to a page
    // where they did more than this run's parts.
    VerdictMap out = ran;
    for (const auto& [page, v] : resumed) {
        const verdicts::Verdict* now = ran.find(page);
        if (now && strength(now->verdict) >= strength(v.verdict)) continue;
        out.insert_or_assign(page, v);
        if (v.verdict != "no-op")
            record.add_verdict(records::PageVerdict{page, v.verdict, v.reason, leaf_name, v.verdict == "patch"});
    }
    return out;
}

void PageScribeRunner::related_pages(const std::string& leaf, const std::vector<std::string>& module_path,
                                     Mode mode, const WriteRoles& related,
                                     const deltabrief::LeafReport& report,
                                     const std::vector<std::string>& component_ids) {
    if (related.empty()) return;
    // With agent_patches_related on, the related pages go to the editing agent; otherwise the
    // ancestor pages are removed and the rest are left.
    if (opts.agent_patches_related)
        _edit_in_parts(leaf, module_path, mode, related, report, component_ids);
    else
        _legacy_invalidate(related, leaf);
}

std::size_t PageScribeRunner::smallest_budget_tokens(const deltabrief::LeafReport& report,
                                                     const WriteRoles& write_roles,
                                                     const std::vector<std::string>& component_ids) const {
    // The agent's write set and mode on each rung of run's ladder.
    const std::string leaf = report.page();
    // Walks the same choices as run without calling anything. It returns the smallest budget the
    // agent's prompt would need, or 0 when no editing call would happen.
    const bool page_there = report.mode != Mode::remove && report.mode != Mode::create && P::page_exists(docs_dir, leaf);
    const bool edits_leaf = page_there && opts.agent_may_patch_leaf;
    // Neither the leaf nor the related pages would go to an agent, so no prompt needs room. For
    // example, a new leaf with related patching off returns here.
    if (!edits_leaf && !opts.agent_patches_related) return 0;
    const Mode mode = edits_leaf                      ? Mode::edit
                      : report.mode == Mode::remove   ? Mode::remove
                      : page_there                    ? Mode::related_only
                                                      : Mode::create;
    WriteRoles roles;
    if (edits_leaf) roles.insert_or_assign(leaf, {page_roles::ROLE_LEAF});
    // The leaf's own entry in write_roles is dropped here, and replaced by the leaf role only when
    // the leaf is edited, as in run.
    for (const auto& [stem, role_list] : write_roles)
        if (stem != leaf) roles.insert_or_assign(stem, role_list);
    if (roles.empty()) return 0;
    std::optional<std::string> leaf_page_text;
    try {
        if (edits_leaf) leaf_page_text = leaf_page(leaf, roles);
    } catch (const common::files::RefusedUnread&) {
        // Its calls fail unrun (_run_editing_agent): no agent needs room.
        return 0;
    }
    const pageplan::PageMap page_paths = _page_paths(roles);
    // The budget field of LeafPrompt is not filled in here, since the budget is what is being
    // found.
    return prompts::smallest_budget_tokens(
        prompts::LeafPrompt{leaf, mode, roles, report, diff, component_ids, graph, leaf_page_text, page_paths,
                            prompts::format_update_system_prompt(leaf, custom_instructions).size()});
}

void PageScribeRunner::run(const deltabrief::LeafReport& report, const WriteRoles& write_roles,
                           const std::vector<std::string>& component_ids) {
    const std::string leaf = report.page();
    const std::vector<std::string> module_path = report.leaf_path;
    WriteRoles related;
    for (const auto& [stem, roles] : write_roles)
        if (stem != leaf) related.insert_or_assign(stem, roles);
    // The write set is recorded sorted, before the mode is looked at, so every mode records it.
    std::vector<std::string> stems = write_roles.keys();
    std::sort(stems.begin(), stems.end());
    record.write_sets.insert_or_assign(leaf, std::move(stems));

    // Removal: the page goes, then the related pages are handled in remove mode.
    if (report.mode == Mode::remove) {
        _remove_page(leaf, leaf, REASON_REMOVED, module_path);
        related_pages(leaf, module_path, Mode::remove, related, report, component_ids);
        return;
    }
    // A leaf whose page is missing is written anew like a new one, even when its mode is edit.
    if (report.mode == Mode::create || !P::page_exists(docs_dir, leaf)) {
        _regenerate_leaf(leaf, module_path, component_ids, REASON_NEW_PAGE);
        related_pages(leaf, module_path, Mode::create, related, report, component_ids);
        return;
    }
    // With leaf patching off, an existing page is written anew by the module agent, and the
    // related pages are handled on their own.
    if (!opts.agent_may_patch_leaf) {
        _regenerate_leaf(leaf, module_path, component_ids, REASON_ABLATION);
        related_pages(leaf, module_path, Mode::related_only, related, report, component_ids);
        return;
    }
    WriteRoles roles;
    // The leaf's role replaces whatever roles write_roles gave it.
    roles.insert_or_assign(leaf, {page_roles::ROLE_LEAF});
    for (const auto& [stem, role_list] : related) roles.insert_or_assign(stem, role_list);
    VerdictMap verdicts = _edit_in_parts(leaf, module_path, Mode::edit, roles, report, component_ids);
    const verdicts::Verdict* v = verdicts.find(leaf);
    // A rewrite verdict on the leaf leads to a full regeneration after the edit, with the agent's
    // reason.
    if (v && v->verdict == "rewrite") {
        // An empty reason counts as none.
        _regenerate_leaf(leaf, module_path, component_ids, v->reason.empty() ? REASON_AGENT_REWRITE : v->reason);
    }
}

}  // namespace lorewick::updater::pagescribe
