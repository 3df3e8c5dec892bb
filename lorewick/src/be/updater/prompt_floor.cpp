#include "lorewick/src/be/updater/prompt_floor.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "common/text.hpp"
#include "lorewick/src/be/module_naming_sanitize.hpp"
#include "lorewick/src/be/pageplan.hpp"
#include "lorewick/src/be/prompt_budget.hpp"
#include "lorewick/src/be/prompt_template.hpp"
#include "lorewick/src/be/updater/prompts.hpp"
#include "lorewick/src/be/updater/recluster.hpp"
#include "lorewick/src/be/updater/routing_agent.hpp"
#include "lorewick/src/be/updater/write_roles.hpp"

namespace lorewick::updater::prompt_floor {

std::size_t tokens_for(std::size_t bytes) {
    return (bytes + prompt_budget::BYTES_PER_TOKEN - 1) / prompt_budget::BYTES_PER_TOKEN;
}

namespace {

// Far beyond any budget a model takes: a prompt that fits none is named by
// this figure rather than searched for forever.
constexpr std::size_t NONE_FITS = std::size_t{1} << 40;

}  // namespace

std::size_t smallest_from(std::size_t from, const Fits& fits) {
    std::size_t high = std::max<std::size_t>(from, 1);
    if (fits(high)) return high;
    std::size_t low = high;
    while (!fits(high *= 2)) {
        low = high;
        if (high >= NONE_FITS) return high;
    }
    // The smallest that fits, between the last that did not and `high`.
    while (low + 1 < high) {
        const std::size_t mid = low + (high - low) / 2;
        (fits(mid) ? high : low) = mid;
    }
    return high;
}

void Floor::raise_to(std::size_t needed, const std::string& which) {
    if (needed <= tokens) return;
    tokens = needed;
    prompt = which;
}

void Floor::raise_to(const Floor& other) {
    raise_to(other.tokens, other.prompt);
    checks.insert(checks.end(), other.checks.begin(), other.checks.end());
    routing.insert(routing.end(), other.routing.begin(), other.routing.end());
}

void Floor::add(const std::string& which, Fits fits) {
    raise_to(smallest_from(1, fits), which);
    checks.push_back({which, std::move(fits), {}});
}

void Floor::add_routing(Check check) { routing.push_back(std::move(check)); }

void Floor::settle() {
    // A prompt that fits a smaller budget may not fit a larger one (its
    // batches grow with the budget): each goes on from the figure the
    // others named until one figure fits them all.
    for (bool moved = true; moved && tokens < NONE_FITS;) {
        moved = false;
        for (const auto* list : {&checks, &routing})
            for (const auto& c : *list)
                if (!c.fits(tokens)) {
                    const std::string which = c.named ? c.named(tokens) : c.prompt;
                    raise_to(smallest_from(tokens + 1, c.fits), which);
                    moved = true;
                }
    }
}

namespace {

std::string named(const module_tree::LeafPath& path) {
    return path.empty() ? std::string("the overview") : "`" + module_tree::path_key(path) + "`";
}

std::string tokens_text(std::size_t tokens) { return common::counted(static_cast<int64_t>(tokens), "token", "tokens"); }

// A split's answer names the new leaves and their paths, so nothing bounds
// what it adds to the tree but the room a prompt gives its tree: under a
// tight budget, this much. A prompt that shows the tree after a split is
// measured with its tree at that room, and no prompt shows more of a tree
// than that at such a budget.
constexpr std::size_t GROWN_TREE_BYTES = prompt_template::PROMPT_MIN_TREE_BYTES;

std::vector<std::string> components_at(const module_tree::ModuleTree& tree, const module_tree::LeafPath& path) {
    const module_tree::ModuleTree* node = module_tree::node_at(tree, path);
    return node ? module_tree::components_of(*node) : std::vector<std::string>{};
}

// A module's page written anew: the leaf's system prompt (the shorter one)
// and the request cut as far as it goes, in two parts: what it takes
// besides its tree, and the tree as `tree` shows it.
struct ModulePrompt {
    std::size_t beside_tree = 0;
    std::size_t tree = 0;
};

ModulePrompt module_prompt(const std::string& custom, const std::string& layout, const module_tree::ModuleTree& tree,
                           const module_tree::LeafPath& path, const std::vector<std::string>& ids,
                           const graph::ComponentGraph& graph) {
    namespace pt = prompt_template;
    const std::string& name = path.back();
    const std::string system =
        pt::format_leaf_system_prompt(name, custom, path, layout) + "\n\n" + pt::format_page_tools_note(false);
    // Cut as far as it goes, the code is the same with or without a tree.
    const common::ordered_json no_tree;
    const std::size_t beside =
        system.size() + pt::format_user_prompt(name, ids, graph, no_tree, path, layout, system.size(), 0).size() -
        pt::TREE_PLACEHOLDER.size();
    const std::size_t whole =
        system.size() + pt::format_user_prompt(name, ids, graph, tree, path, layout, system.size(), 0).size();
    return {beside, whole - beside};
}

// The longest name a leaf the routing agent asks for can get (see
// module_naming): as many code points as a cleaned name keeps, each a
// letter of four bytes (twelve in a tree's escaped JSON), and the "_<n>"
// that makes a taken name unique.
const std::string& longest_new_leaf_name() {
    static const std::string name = [] {
        std::string out;
        for (std::size_t i = 0; i < module_naming::MAX_MODULE_NAME_LENGTH; ++i) out += "\U0001D400";
        return out + "_" + std::to_string(std::numeric_limits<std::size_t>::max());
    }();
    return name;
}

// What a leaf the routing agent asks for, made for `id`, adds to a tree's
// text at `depth` (a top-level module's is 1): its entry as the repair
// writes it, each line moved in to that depth, and the separator before it
// (or its parent's "children" opened for it).
std::size_t new_leaf_entry_bytes(const std::string& id, const graph::ComponentGraph& graph, std::size_t depth) {
    module_tree::ModuleTree alone = common::ordered_json::object();
    module_tree::insert_leaf(alone, {}, longest_new_leaf_name(), {id}, branchmend::new_leaf_folder(graph.find(id)));
    common::DumpOptions options;
    options.indent = 2;
    const std::string text = common::dumps(alone, options);  // "{\n", the entry, "\n}"
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    const std::size_t level = 2 * depth - 1;  // of its name in the JSON text
    return text.size() - 4 + lines * 2 * (level - 1) + 2 + 2 * level;
}

// What `id` adds to a tree's text when it joins the components of a leaf
// of the tree at `depth` (a top-level module's is 1): at worst a leaf with
// none yet, whose empty list opens for it.
std::size_t joined_entry_bytes(const std::string& id, std::size_t depth) {
    common::ordered_json leaf = {{"components", common::ordered_json::array()},
                                 {"children", common::ordered_json::object()}};
    for (std::size_t level = 1; level < depth; ++level) {
        common::ordered_json parent = {{"components", common::ordered_json::array()},
                                       {"children", common::ordered_json::object()}};
        parent["children"]["m"] = std::move(leaf);
        leaf = std::move(parent);
    }
    common::DumpOptions options;
    options.indent = 2;
    common::ordered_json tree = {{"m", leaf}};
    const std::size_t before = common::dumps(tree, options).size();
    common::ordered_json* at = &tree["m"];
    for (std::size_t level = 1; level < depth; ++level) at = &(*at)["children"]["m"];
    (*at)["components"].push_back(id);
    return common::dumps(tree, options).size() - before;
}

// What a component the routing agent is asked to place adds at the most:
// to a split leaf's listing (its line and its file's heading), and to the
// text of a tree that shows it in a leaf (one the answer asks for, of its
// own, where the routing callable may ask for one: one level below the
// deepest, at worst).
struct RoutedBytes {
    std::size_t listing = 0;
    std::size_t tree = 0;
};

RoutedBytes routed_bytes(const std::string& id, bool new_leaves, std::size_t depth, const graph::ComponentGraph& graph) {
    const graph::Node* node = graph.find(id);
    // The listing names a component without a file under "(unknown file)".
    const std::size_t file = node && node->relative_path ? node->relative_path->str().size() : 14;
    return {id.size() + file + 8, new_leaves ? new_leaf_entry_bytes(id, graph, depth + 1)
                                             : joined_entry_bytes(id, std::max<std::size_t>(depth, 1))};
}

// A module's page written anew, cut as far as it goes, once the routing
// agent placed what it was asked about: what it takes besides its tree
// (with them all among its components, whichever module gets them), and
// its tree as planned.
struct ModuleRoom {
    std::string prompt;  // "the module prompt of `core/alpha`"
    std::size_t beside = 0;
    std::size_t tree = 0;
};

// Each module of `tree`, and, where the routing callable may ask for one,
// a new leaf holding all of `routed`, under the module whose page's place
// is longest, showing as much of the tree as any module's prompt does.
std::vector<ModuleRoom> module_rooms(const config::Config& config, const module_tree::ModuleTree& tree,
                                     const graph::ComponentGraph& graph, const std::vector<std::string>& routed,
                                     bool new_leaves) {
    std::vector<ModuleRoom> out;
    const std::string custom = config.get_prompt_addition();
    const std::string layout = pageplan::config_layout(config);
    // Cut as far as it goes, a module's code is only counted: what the
    // routed components add to it depends on how many components the module
    // has, so it is measured once for each number (a module's own prompt
    // built again with every routed component would make a run over many
    // modules and many orphans quadratic).
    std::map<std::size_t, std::size_t> routed_code;
    std::size_t widest = 0;  // the most of the tree a module's prompt shows
    module_tree::LeafPath longest;  // the path a page's place is longest under
    for (const auto& path : module_tree::unit_paths(tree)) {
        if (path.empty()) continue;
        if (module_tree::path_key(path).size() > module_tree::path_key(longest).size()) longest = path;
        std::vector<std::string> ids = components_at(tree, path);
        const ModulePrompt prompt = module_prompt(custom, layout, tree, path, ids, graph);
        const auto known = static_cast<std::size_t>(
            std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return graph.find(id) != nullptr; }));
        auto [added, fresh] = routed_code.try_emplace(known, 0);
        if (fresh && !routed.empty()) {
            ids.insert(ids.end(), routed.begin(), routed.end());
            const std::size_t with_routed = module_prompt(custom, layout, tree, path, ids, graph).beside_tree;
            added->second = with_routed - std::min(with_routed, prompt.beside_tree);
        }
        widest = std::max(widest, prompt.tree);
        out.push_back({"the module prompt of " + named(path), prompt.beside_tree + added->second, prompt.tree});
    }
    if (routed.empty() || !new_leaves) return out;
    module_tree::LeafPath made = longest;
    made.push_back(longest_new_leaf_name());
    out.push_back({"the module prompt of a leaf the routing agent asks for",
                   module_prompt(custom, layout, tree, made, routed, graph).beside_tree, widest});
    return out;
}

// A leaf's page edited once the routing agent placed what it was asked
// about: its edit prompt cut as far as it goes, without them (a later run
// of the update finds what the earlier runs placed among the leaf's
// changes, and these are in this run's plan already), with a page whose cut
// marker names up to a hundred kilobytes. What each of them adds is
// prompts::entered_component_floor, measured once per component.
struct EditRoom {
    std::string prompt;  // "the update prompt of `core/beta`"
    prompts::EditFloor base;
};

std::vector<EditRoom> edit_rooms(const update_plan::UpdatePlan& plan, const config::Config& config,
                                 const module_tree::ModuleTree& tree, const graph::ComponentGraph& graph,
                                 const std::vector<std::string>& routed) {
    std::vector<EditRoom> out;
    if (routed.empty()) return out;
    const std::set<std::string> asked(routed.begin(), routed.end());
    const auto without = [&](const std::vector<std::string>& ids) {
        std::vector<std::string> kept;
        for (const auto& id : ids)
            if (!asked.contains(id)) kept.push_back(id);
        return kept;
    };
    const std::string custom = config.get_prompt_addition();
    static const std::optional<std::string> page = std::string(99999, 'x');
    for (const auto& path : module_tree::unit_paths(tree)) {
        const module_tree::ModuleTree* node = module_tree::node_at(tree, path);
        if (path.empty() || !node || !module_tree::is_leaf(*node)) continue;
        const deltabrief::LeafReport* planned = plan.reports.find(path);
        deltabrief::LeafReport report = planned ? *planned : deltabrief::LeafReport(path);
        report.mode = leaf_mode::Mode::edit;
        for (auto* list : {&report.own, &report.up, &report.context, &report.entered, &report.undocumented})
            *list = without(*list);
        const std::vector<std::string> ids = without(module_tree::components_of(*node));
        const std::string stem = module_tree::page_stem(path);
        const prompts::WriteRoles* roles = plan.write_roles.find(path);
        const prompts::WriteRoles write =
            roles ? *roles : prompts::WriteRoles{{stem, {write_roles::ROLE_LEAF}}};
        pageplan::PageMap paths;
        for (const auto& [at, role_list] : write) paths.insert_or_assign(at, module_tree::path_key(path) + "/" + at + ".md");
        const std::size_t system = prompts::format_update_system_prompt(stem, custom).size();
        out.push_back({"the update prompt of " + named(path),
                       prompts::edit_floor(prompts::LeafPrompt{stem, leaf_mode::Mode::edit, write, report, plan.diff,
                                                               ids, graph, page, paths, system, 0})});
    }
    return out;
}

// The fewest components the routing agent may add to a leaf of `size`
// components, `entered` of them new in this update, for the repair to flag
// it as grown and the re-clustering to ask for its split (at least
// recluster::MIN_COMPONENTS); none when no number does.
std::optional<std::size_t> split_from(std::size_t size, std::size_t entered, double tau_grow) {
    const auto split = [&](std::size_t k) {
        const std::size_t now = size + k;
        const std::size_t in = entered + k;
        return in > 0 && now >= recluster::MIN_COMPONENTS &&
               static_cast<double>(in) / static_cast<double>(now) >= tau_grow;
    };
    const std::size_t least = size < recluster::MIN_COMPONENTS ? recluster::MIN_COMPONENTS - size : 0;
    if (split(least)) return least;
    if (tau_grow >= 1.0) return std::nullopt;  // the share of new ones never reaches it
    // The share rises with k towards 1: from where it reaches tau_grow, as
    // the division says, a step or two either way.
    const double at = (tau_grow * static_cast<double>(size) - static_cast<double>(entered)) / (1.0 - tau_grow);
    std::size_t k = std::max(least, static_cast<std::size_t>(std::max(0.0, std::ceil(at))));
    while (k > least && split(k - 1)) --k;
    while (!split(k)) ++k;
    return k;
}

// Whether `plan` is a later run of an update's batches: one that places
// what the last run left owned by no module and nothing else (`routed`, the
// components its routing agent is asked about, are all what the last run
// left), or one that documents only what was left (the docs document the
// new graph already), or the rest of a stopped one.
bool later_run(const update_plan::UpdatePlan& plan, const std::vector<std::string>& routed) {
    return plan.placing || plan.resumed ||
           std::all_of(routed.begin(), routed.end(), [&](const std::string& id) { return plan.left_over.contains(id); });
}

}  // namespace

// How many of the components the routing agent is asked about (the first
// ones) every prompt after its answer has room for at a budget, wherever
// the answer puts them: each may join any leaf, so all of them one leaf at
// worst. A leaf they grow enough is split, and the request to split it
// names every one of them (a leaf split already without them is asked
// anyway); the tree every later prompt shows grows by them, and by a
// split's answer, which may fill a tree's whole room.
class PlanningCalls::Share {
public:
    // `entered`: what entered each leaf in this update before the routing
    // agent's batch (none for the run after this one, which starts from the
    // tree this one leaves); `splits`: whether the run asks for splits.
    Share(const std::vector<std::string>& ids, const module_tree::ModuleTree& planned,
          const common::OrderedMap<module_tree::LeafPath, std::vector<std::string>, module_tree::LeafPathHash>& entered,
          const config::Config& config, const graph::ComponentGraph& graph, const options::UpdateOptions& opts,
          bool new_leaves, bool splits, const update_plan::UpdatePlan& plan)
        : tree_(std::make_shared<const module_tree::ModuleTree>(planned)), graph_(&graph),
          edits_(edit_rooms(plan, config, planned, graph, ids)) {
        const module_tree::ModuleTree& tree = *tree_;
        std::size_t depth = 0;
        for (const auto& path : module_tree::unit_paths(tree)) depth = std::max(depth, path.size());
        first_.push_back({});
        for (const auto& id : ids) {
            const RoutedBytes bytes = routed_bytes(id, new_leaves, depth, graph);
            const Added one{1, bytes.listing, bytes.tree, std::max(bytes.listing, bytes.tree),
                            edits_.empty() ? prompts::EditFloor{}
                                           : prompts::entered_component_floor(id, plan.diff, graph)};
            first_.push_back(first_.back() + one);
            longest_ = longest_.widest(one);
        }
        // Whichever one a batch starts with, a module's prompt shows a tree
        // that holds what the batches before it placed: all of them, at
        // worst (no more of a tree than its room, whatever their number).
        longest_.tree = first_.back().tree;
        // And a leaf's edit prompt lists them all among its changes.
        longest_.edit = first_.back().edit;
        modules_ = module_rooms(config, tree, graph, ids, new_leaves);
        if (!splits) return;
        for (const auto& path : module_tree::unit_paths(tree)) {
            const module_tree::ModuleTree* node = module_tree::node_at(tree, path);
            if (path.empty() || !node || !module_tree::is_leaf(*node)) continue;
            const std::vector<std::string>* in = entered.find(path);
            const auto from = split_from(module_tree::components_of(*node).size(), in ? in->size() : 0,
                                         opts.tau_grow);
            if (from) requests_.push_back({path, recluster::bytes_beside_tree(tree, path, graph), *from});
        }
    }

    // The most of the components the prompts hold at `tokens`.
    std::size_t at(std::size_t tokens) const {
        std::size_t low = 0;  // the most known to fit (or none)
        std::size_t high = first_.size();
        if (failing(0, tokens)) return 0;
        while (low + 1 < high) {
            const std::size_t mid = low + (high - low) / 2;
            (failing(mid, tokens) ? high : low) = mid;
        }
        return low;
    }

    // The prompt that has no room at `tokens` for the first `n` components,
    // wherever they are placed; none when every one has.
    std::optional<std::string> failing(std::size_t n, std::size_t tokens) const {
        return failing_for(first_[n], tokens);
    }

    // The same for whichever one component a batch starts with: a later
    // run of the same update starts with one this run leaves, the longest
    // line among them at worst, in a tree that holds the others.
    std::optional<std::string> failing_alone(std::size_t tokens) const {
        return failing_for(first_.size() > 1 ? longest_ : Added{}, tokens);
    }

private:
    // What some of the components add, at the most: to a split request's
    // listing, to a tree, and each to the larger of the two.
    struct Added {
        std::size_t count = 0;
        std::size_t listing = 0;
        std::size_t tree = 0;
        std::size_t either = 0;
        prompts::EditFloor edit;  // to a leaf's edit prompt

        Added operator+(const Added& o) const {
            return {count + o.count, listing + o.listing, tree + o.tree, either + o.either, edit + o.edit};
        }
        Added widest(const Added& o) const {
            return {std::max(count, o.count), std::max(listing, o.listing), std::max(tree, o.tree),
                    std::max(either, o.either), edit.widest_of(o.edit)};
        }
    };

    std::optional<std::string> failing_for(const Added& added, std::size_t tokens) const {
        const std::size_t room = tokens * prompt_budget::BYTES_PER_TOKEN;
        std::size_t asked = 0;
        for (const auto& r : requests_) asked += r.split_from <= added.count ? 1 : 0;
        for (const auto& r : requests_) {
            if (r.split_from > added.count) continue;
            // Its tree at the most room it may take, or, for the one request
            // of the run, as the tree shows it with each component that
            // joins no split leaf in the deepest leaf.
            if (r.beside + added.listing + GROWN_TREE_BYTES <= room) continue;
            if (asked == 1 &&
                recluster::format_recluster_prompt(*tree_, r.leaf, *graph_, tokens).size() + added.either <= room)
                continue;
            return "the re-clustering prompt of " + named(r.leaf);
        }
        for (const auto& m : modules_) {
            const std::size_t shown =
                asked > 0 ? GROWN_TREE_BYTES : std::min(m.tree + added.tree, GROWN_TREE_BYTES);
            if (m.beside + shown > room) return m.prompt;
        }
        for (const auto& e : edits_)
            if (!prompts::edit_floor_fits(e.base, added.edit, tokens)) return e.prompt;
        return std::nullopt;
    }

    struct Request {
        module_tree::LeafPath leaf;
        std::size_t beside = 0;      // its names and the request
        std::size_t split_from = 0;  // how many components added make the run ask for it
    };
    std::shared_ptr<const module_tree::ModuleTree> tree_;
    const graph::ComponentGraph* graph_;
    // What the first n components add, at n; and the most one adds.
    std::vector<Added> first_;
    Added longest_;
    std::vector<Request> requests_;
    std::vector<ModuleRoom> modules_;
    std::vector<EditRoom> edits_;
};

Floor frames(const config::Config& config, const module_tree::ModuleTree& tree, const graph::ComponentGraph& graph) {
    Floor floor;
    const std::string custom = config.get_prompt_addition();
    const std::string layout = pageplan::config_layout(config);
    const std::vector<std::string> no_ids;
    const std::optional<std::string> no_page;
    const pageplan::PageMap no_paths;
    const edgeshift::EdgeShift no_change;
    for (const auto& path : module_tree::unit_paths(tree)) {
        if (path.empty()) continue;
        const ModulePrompt module = module_prompt(custom, layout, tree, path, components_at(tree, path), graph);
        floor.raise_to(tokens_for(module.beside_tree + module.tree), "the module prompt of " + named(path));
        // Its page edited, with nothing changed but the page itself.
        const std::string stem = module_tree::page_stem(path);
        const std::string update_system = prompts::format_update_system_prompt(stem, custom);
        const deltabrief::LeafReport empty(path);
        const prompts::WriteRoles roles{{stem, {write_roles::ROLE_LEAF}}};
        const std::size_t update_bytes =
            update_system.size() +
            prompts::format_update_user_prompt(prompts::LeafPrompt{stem, leaf_mode::Mode::edit, roles, empty,
                                                                   no_change, no_ids, graph, no_page,
                                                                   no_paths, update_system.size(), 0})
                .size();
        floor.raise_to(tokens_for(update_bytes), "the update prompt of " + named(path));
    }
    return floor;
}

Floor leaf_prompts(const update_plan::UpdatePlan& plan, const pagescribe::PageScribeRunner& runner) {
    Floor floor;
    for (const auto& path : plan.order) {
        const deltabrief::LeafReport* report = plan.reports.find(path);
        if (!report || path.empty()) continue;
        std::vector<std::string> ids;
        if (const auto* node = module_tree::node_at(runner.tree, path)) ids = module_tree::components_of(*node);
        const std::string stem = report->page();
        const pagescribe::WriteRoles* planned = plan.write_roles.find(path);
        const pagescribe::WriteRoles roles = planned ? write_roles::existing(*planned, runner.docs_dir, stem)
                                                     : pagescribe::WriteRoles{{stem, {write_roles::ROLE_LEAF}}};
        floor.raise_to(runner.smallest_budget_tokens(*report, roles, ids), "the update prompt of " + named(path));
    }
    return floor;
}

branchmend::OrphanRouter PlanningCalls::router_for(const branchmend::OrphanRouter& real) {
    if (!real) return {};
    new_leaves_ = routing_agent::may_ask_for_new_leaves(real);
    return [this](const std::vector<std::string>& ids, const branchmend::RoutingContext& context) {
        asked_ = true;
        // The repair's call comes before grown leaves are split: where the
        // answer puts each id, a split's prompt shows it.
        if (!context.purpose) placed_before_split_.insert(placed_before_split_.end(), ids.begin(), ids.end());
        // The tree as the call sees it: the repair goes on changing its own.
        const auto tree = std::make_shared<const module_tree::ModuleTree>(*context.tree);
        const graph::ComponentGraph* graph = context.graph;
        routing_.add_routing({"the routing prompt",
                              [tree, graph, ids](std::size_t tokens) {
                                  const branchmend::RoutingContext at{tree.get(), nullptr, graph, std::nullopt};
                                  return routing_agent::routing_prompts_fit(ids, at, tokens);
                              },
                              {}});
        return std::vector<branchmend::RoutingDecision>{};
    };
}

Complete PlanningCalls::model_for(const Complete& real) {
    if (!real) return {};
    splits_ = true;
    return [this](const std::string&) -> std::optional<std::string> {
        asked_ = true;
        return std::nullopt;
    };
}

Floor PlanningCalls::needs(const update_plan::UpdatePlan& plan, const config::Config& config,
                           const graph::ComponentGraph& graph, const options::UpdateOptions& opts) {
    Floor floor = routing_;
    // A leaf the model was asked to split answered nothing: the plan's tree
    // holds it as the prompt showed it. A plan shown asks no model: a leaf
    // it holds for the model is one its run asks about. What the routing
    // agent places before the split is its share, below.
    std::shared_ptr<const module_tree::ModuleTree> tree;
    for (const auto& outcome : plan.reclustering) {
        const bool asked = outcome.status == recluster::Status::unparsable ||
                           (splits_ && outcome.status == recluster::Status::planned);
        if (!asked) continue;
        const std::string which = "the re-clustering prompt of " + named(outcome.leaf);
        if (tree) {
            // The tree an earlier split's answer may have grown.
            floor.raise_to(tokens_for(recluster::bytes_beside_tree(*tree, outcome.leaf, graph) + GROWN_TREE_BYTES),
                           which);
            continue;
        }
        tree = std::make_shared<const module_tree::ModuleTree>(plan.repair.tree);
        const graph::ComponentGraph* g = &graph;
        floor.add(which, [tree, g, leaf = outcome.leaf](std::size_t tokens) {
            return recluster::format_recluster_prompt(*tree, leaf, *g, tokens).size() <=
                   tokens * prompt_budget::BYTES_PER_TOKEN;
        });
    }
    if (tree)
        for (const auto& module : module_rooms(config, plan.repair.tree, graph, {}, false))
            floor.raise_to(tokens_for(module.beside + GROWN_TREE_BYTES), module.prompt);
    if (placed_before_split_.empty()) return floor;
    opts_ = opts;
    // The routing agent is asked about no more components than the prompts
    // after it have room for (within_share): a budget holds the run when
    // they have room for whichever one a batch starts with. A resumed
    // update splits nothing.
    share_ = std::make_shared<const Share>(placed_before_split_, plan.repair.tree, plan.repair.entered, config, graph,
                                           opts, new_leaves_, splits_ && !plan.resumed, plan);
    // A later run of the same update finds the leaves the earlier batches
    // grew: where none has room left, it places none and says so rather
    // than refuse the budget the first run named.
    if (later_run(plan, placed_before_split_)) return floor;
    floor.add_routing({"the routing agent's share",
                       [share = share_](std::size_t tokens) { return !share->failing_alone(tokens); },
                       [share = share_](std::size_t tokens) {
                           return share->failing_alone(tokens).value_or("a prompt") +
                                  " with a component the routing agent places";
                       }});
    return floor;
}

branchmend::OrphanRouter PlanningCalls::within_share(const branchmend::OrphanRouter& real, std::size_t budget_tokens) {
    if (!real) return {};
    return [this, real, budget_tokens](const std::vector<std::string>& ids,
                                       const branchmend::RoutingContext& context) {
        // The ownership closure's call places nothing in the tree.
        if (context.purpose || !share_) return real(ids, context);
        const std::size_t n = std::min(ids.size(), share_->at(budget_tokens));
        const std::vector<std::string> batch(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
        // What the rules place beside earlier placements (a folder's other
        // components beside the ones an earlier batch placed) is placed
        // so; the routing agent is asked about the rest of the batch.
        std::vector<branchmend::RoutingDecision> out = branchmend::place_beside(batch, context, opts_);
        std::set<std::string> placed;
        for (auto& d : out) {
            placed.insert(d.component_id);
            d.detail = "beside what an earlier batch placed, by rule " + d.rule + ": " + d.detail;
        }
        asked_within_share_.clear();
        placed_beside_.clear();
        for (const auto& id : batch)
            (placed.contains(id) ? placed_beside_ : asked_within_share_).push_back(id);
        if (!asked_within_share_.empty()) {
            auto answered = real(asked_within_share_, context);
            out.insert(out.end(), std::make_move_iterator(answered.begin()), std::make_move_iterator(answered.end()));
        }
        for (std::size_t i = n; i < ids.size(); ++i) {
            left_for_later_.push_back(ids[i]);
            out.emplace_back(ids[i], branchmend::RULE_AGENT, std::nullopt, false,
                             "left for a later run: this run's prompts have room for the first " + std::to_string(n));
        }
        return out;
    };
}

std::optional<std::size_t> PlanningCalls::no_room_after(const update_plan::UpdatePlan& plan,
                                                        const config::Config& config,
                                                        const graph::ComponentGraph& graph,
                                                        std::size_t budget_tokens) const {
    if (left_for_later_.empty()) return std::nullopt;
    // The next run starts from this one's tree, with nothing entered yet.
    const Share next(left_for_later_, plan.repair.tree, {}, config, graph, opts_, new_leaves_, splits_, plan);
    if (!next.failing(1, budget_tokens)) return std::nullopt;
    return smallest_from(budget_tokens + 1, [&](std::size_t tokens) { return !next.failing(1, tokens); });
}

void check(Floor floor, std::size_t budget_tokens) {
    Floor without = floor;
    without.routing.clear();
    floor.settle();
    if (budget_tokens >= floor.tokens) return;
    without.settle();
    std::string figure = tokens_text(floor.tokens);
    // The figure the run needs besides what the routing agent adds.
    if (floor.tokens > without.tokens)
        figure += ", " + std::to_string(floor.tokens - without.tokens) + " of them the routing agent's share (" +
                  tokens_text(without.tokens) + " without the routing agent)";
    throw BudgetTooSmall("a prompt budget of " + tokens_text(budget_tokens) + " is below what " + floor.prompt +
                         " needs whatever is cut: the smallest budget that fits is " + figure);
}

}  // namespace lorewick::updater::prompt_floor
