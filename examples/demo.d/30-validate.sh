# Step 30: check that every component of the module tree is owned by exactly
# one module node. Sourced by demo.sh ($build, $here, $work). Findings in the
# tree are shown, not treated as a failure of the demo.
echo
echo "== validate: component ownership in module_tree.json =="
"$build/apps/lorewick" validate "$work/docs" || echo "validate exited $?"
report="$work/docs/validation_results/module_tree_ownership.md"
if [ -f "$report" ]; then
    echo "-- status and verdict per top-level module:"
    grep -e '^\*\*Status' -e '^### `.*` — ' "$report" || true
fi
echo "-- the stand-alone program, copied next to module_tree.json and run from another folder:"
cp "$build/apps/claimaudit" "$work/docs/claimaudit"
(cd / && "$work/docs/claimaudit" ignored-argument) || echo "claimaudit exited $?"
rm -f "$work/docs/claimaudit"
