#!/usr/bin/env python3
"""Benchmark reference, not part of the product: the ownership check of the
claimaudit program written plainly in Python, as the floor its speed and
memory are compared with (bench_claimaudit runs both on the same tree).

    claimaudit_reference.py DOCS_DIR

Reads DOCS_DIR/module_tree.json and writes
DOCS_DIR/validation_results/module_tree_ownership.md, the same report as the
program, through a temporary file and a rename. Exit status 0 (no issues) or
1 (issues found).
"""

import json
import os
import sys
import tempfile
import time

SEP = "\\\\"


def walk_tree(tree, prefix=()):
    out = []
    stack = [(iter(tree.items()), list(prefix))]
    while stack:
        items, path = stack[-1]
        step = next(items, None)
        if step is None:
            stack.pop()
            continue
        name, info = step
        if not isinstance(info, dict):
            continue
        node_path = path + [name]
        comps = info.get("components")
        ids = [c for c in comps if isinstance(c, str)] if isinstance(comps, list) else []
        out.append((node_path, name, ids))
        children = info.get("children")
        if isinstance(children, dict) and children:
            stack.append((iter(children.items()), node_path))
    return out


def path_str(path):
    return SEP.join(path)


def component_id_str(cid):
    def segs(p):
        return SEP.join(s for s in p.replace("\\", "/").split("/") if s)

    if "::" not in cid:
        return segs(cid)
    file_part, rest = cid.split("::", 1)
    return segs(file_part) + "::" + rest


def find_global_duplicates(nodes):
    claims = {}
    for path, _, ids in nodes:
        for cid in ids:
            claims.setdefault(cid, []).append(path)
    return {cid: paths for cid, paths in claims.items() if len(paths) > 1}


def analyze(path, comps, owner_of):
    top = path[0] if path else ""
    novel, dups = [], []
    for cid in comps:
        owner = owner_of(cid)
        if owner is None:
            novel.append(cid)
        elif owner != path:
            dups.append((cid, owner))
    overlap, links, cross = {}, set(), []
    for cid, owner in dups:
        shown = path_str(owner)
        link = (owner[-1] if owner else "unknown") + ".md"
        overlap.setdefault(shown, []).append(cid)
        links.add(link)
        if top and (not owner or owner[0] != top):
            cross.append({"component_id": cid, "canonical_owner": shown, "link": link})
    valid = not comps or not dups
    fixes = []
    if not valid:
        fixes.append("Remove %d component ID(s) already owned by an earlier module subtree." % len(dups))
        if novel:
            fixes.append("Keep only the %d novel ID(s) in this node, or move them to a separate sub-module "
                         "that does not repeat earlier symbols." % len(novel))
        if links:
            fixes.append("Link to existing docs instead of re-generating: "
                         + ", ".join("`%s`" % l for l in sorted(links)) + ".")
    return {
        "path": path_str(path), "component_count": len(comps), "valid_as_owner": valid,
        "duplicate_count": len(dups), "novel_component_ids": novel,
        "mixed_redocumentation": bool(dups) and bool(novel), "cross_top_level_redocumentation": bool(cross),
        "overlap_by_owner_module": {k: sorted(v) for k, v in sorted(overlap.items())},
        "suggested_doc_links": sorted(links), "recommended_fix": fixes,
    }


def incremental_by_top_level(tree, nodes):
    groups = {}
    for entry in nodes:
        groups.setdefault(entry[0][0], []).append(entry)
    frozen = {}
    blocks, earlier = [], []
    for i, name in enumerate(tree):
        upcoming = sorted(groups.get(name, []), key=lambda e: (-len(e[0]), e[0]))
        local = {}
        verdicts = []
        for path, _, ids in upcoming:
            verdicts.append(analyze(path, ids, lambda c: frozen.get(c, local.get(c))))
            for cid in ids:
                if cid not in frozen and cid not in local:
                    local[cid] = path
        for path, _, ids in groups.get(name, []):
            for cid in ids:
                frozen.setdefault(cid, path)
        blocks.append({
            "top_level_module": name,
            "policy": ("baseline \u2014 establishes canonical ownership for this subtree (sub-modules such as "
                       "sub_module_a1 / sub_module_a2)") if i == 0 else
                      "must not re-assign component IDs owned under earlier top-level modules",
            "frozen_modules": sorted(earlier), "nodes": verdicts,
            "any_invalid": any(not v["valid_as_owner"] for v in verdicts),
        })
        earlier.append(name)
    return blocks


def format_ids(ids, limit=20):
    if not ids:
        return "_(none)_"
    text = ", ".join("`%s`" % component_id_str(c) for c in ids[:limit])
    if len(ids) > limit:
        text += " \u2026 (+%d more)" % (len(ids) - limit)
    return text


def render(tree_path, dupes, blocks, violations):
    clean = not dupes and not any(b["any_invalid"] for b in blocks)
    out = ["# Module tree ownership validation", "",
           "- **Generated:** " + time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()),
           "- **Source:** `%s`" % os.path.basename(tree_path), "", "## Summary", "",
           "**Status: OK** \u2014 Each component ID is assigned to at most one module node." if clean
           else "**Status: ISSUES FOUND** \u2014 See sections below.", "", "---", "",
           "## Rule (generation order)", "",
           "1. The **first** top-level module in `module_tree.json` defines canonical ownership for its full "
           "subtree (parent + delegated sub-modules).",
           "2. Example: `module_a` -> `sub_module_a1` owns `node_1`, `node_2`; `sub_module_a2` owns `node_3`, "
           "`node_4`.",
           "3. When **`module_b`** is processed later, it **must not** list those IDs again under its own "
           "sub-modules \u2014 even combined with new IDs (e.g. `[node_1, node_2, node_7, node_8]` in "
           "`sub_module_b2` is **wrong**).",
           "4. **Correct behavior:** document only novel IDs in `module_b`; **link** to `sub_module_a1.md` / "
           "`sub_module_a2.md` for shared symbols.", "", "---", "",
           "## Cross-module re-documentation", "",
           "Invalid assignments: a module node lists component IDs already owned by another node that should "
           "have been documented first (sub-module before parent; earlier top-level module before later). "
           "Includes **mixed bundles** (e.g. `node_1`, `node_2` from `sub_module_a1` plus novel `node_7`, "
           "`node_8`).", ""]
    if not violations:
        out += ["_No re-documentation violations detected._", ""]
    else:
        out += ["**%d module node(s) invalid:**" % len(violations), ""]
        for r in violations:
            out += ["### `%s`" % r["violating_module"], "",
                    "- **Top-level module:** `%s`" % r["top_level_module"],
                    "- **Scope:** " + ("cross-top-level (e.g. module_b vs module_a subtree)" if r["cross_top_level"]
                                       else "within same top-level (e.g. parent repeats sub-module IDs)"),
                    "- **Mixed bundle:** " + ("yes \u2014 remove duplicates; keep or relocate novel IDs only"
                                              if r["mixed_with_novel_ids"]
                                              else "no \u2014 entire component list duplicates an earlier subtree"),
                    "- **Duplicate IDs (already documented elsewhere):** %d" % r["duplicate_count"]]
            for owner, ids in r["overlap_by_owner_module"].items():
                out.append("  - Canonical subtree `%s` (%d ID(s)): %s" % (owner, len(ids), format_ids(ids, 8)))
            out.append("- **Novel IDs (may stay if moved to a clean sub-module):** "
                       + format_ids(r["novel_component_ids"], 8))
            out.append("- **Link instead of re-generating:** "
                       + ", ".join("`%s`" % l for l in r["suggested_doc_links"]))
            out += ["- **Fix:** " + f for f in r["recommended_fix"]]
            out.append("")
    out += ["---", "", "## Global duplicate ownership", "", ""]
    if not dupes:
        out += ["_No global duplicates._", ""]
    else:
        out += ["**%d component ID(s) with multiple owners:**" % len(dupes), ""]
        for cid in sorted(dupes):
            out += ["### `%s`" % component_id_str(cid), ""]
            for p in dupes[cid]:
                out.append("- `%s` \u2192 link target: `%s.md`" % (path_str(p), p[-1] if p else "unknown"))
            out.append("")
    out += ["---", "", "## Incremental view (by top-level module order)", "",
            "Matches doc generation order: baseline module first, then each later top-level module checked "
            "against all IDs registered under earlier modules.", ""]
    for b in blocks:
        out += ["### `%s` \u2014 %s" % (b["top_level_module"], "INVALID" if b["any_invalid"] else "OK"), "",
                "- **Policy:** " + b["policy"]]
        if b["frozen_modules"]:
            out.append("- **Compared against:** " + ", ".join("`%s`" % m for m in b["frozen_modules"]))
        out.append("")
        for v in b["nodes"]:
            if v["component_count"] == 0:
                out.append("- **`%s`** \u2014 empty `components` (overview-only node)" % v["path"])
            elif v["valid_as_owner"]:
                out.append("- **`%s`** \u2014 OK (%d component(s), all novel or first owner)"
                           % (v["path"], v["component_count"]))
            else:
                out.append("- **`%s`** \u2014 **INVALID** (%d duplicate(s))." % (v["path"], v["duplicate_count"])
                           + (" **Mixed bundle invalid** (earlier subtree + novel IDs)."
                              if v["mixed_redocumentation"] else ""))
                out.append("  - Duplicate IDs re-document an earlier subtree; remove them from this node.")
                out.append("  - Novel IDs (%d): %s" % (len(v["novel_component_ids"]),
                                                      format_ids(v["novel_component_ids"])))
                out.append("  - Suggested markdown links: "
                           + ", ".join("[\u2026](%s)" % l for l in v["suggested_doc_links"]))
                for owner, ids in v["overlap_by_owner_module"].items():
                    out.append("  - Already owned under `%s` (%d ID(s)): %s" % (owner, len(ids), format_ids(ids, 5)))
                out.append("")
        out.append("")
    out += ["---", "", "## Recommended actions", "",
            "1. Edit `module_tree.json`: remove duplicate component IDs from later modules.",
            "2. Keep one canonical module node per component (usually under the first module's subtree).",
            "3. In markdown, link to existing sub-module docs instead of re-running sub-agents.",
            "4. Re-run this script until **Status: OK**.", ""]
    return "\n".join(out)


def main(docs_dir):
    tree_path = os.path.join(docs_dir, "module_tree.json")
    with open(tree_path, encoding="utf-8") as f:
        tree = json.load(f)
    nodes = walk_tree(tree)
    dupes = find_global_duplicates(nodes)
    blocks = incremental_by_top_level(tree, nodes)
    violations = [
        {"violating_module": v["path"], "top_level_module": b["top_level_module"],
         "mixed_with_novel_ids": v["mixed_redocumentation"], "duplicate_count": v["duplicate_count"],
         "novel_component_ids": v["novel_component_ids"], "overlap_by_owner_module": v["overlap_by_owner_module"],
         "suggested_doc_links": v["suggested_doc_links"], "recommended_fix": v["recommended_fix"],
         "cross_top_level": v["cross_top_level_redocumentation"]}
        for b in blocks for v in b["nodes"] if not v["valid_as_owner"]]
    md = render(tree_path, dupes, blocks, violations)
    report_dir = os.path.join(docs_dir, "validation_results")
    os.makedirs(report_dir, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=report_dir)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(md)
    os.replace(tmp, os.path.join(report_dir, "module_tree_ownership.md"))
    return 1 if dupes or any(b["any_invalid"] for b in blocks) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
