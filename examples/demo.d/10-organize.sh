# Step 10: put a misplaced page where the recorded layout expects it and
# repair the links between pages. Sourced by demo.sh ($build, $here, $work).
echo
echo "== organize: move misplaced pages, repair links =="
echo "-- api/server/routes.md left at the flat layout's place (routes.md), as a flat run writes it:"
mv "$work/docs/api/server/routes.md" "$work/docs/routes.md"
"$build/apps/lorewick" organize "$work/docs"
echo "-- pages now:"
(cd "$work/docs" && find . -name '*.md' | sed 's|^\./||' | LC_ALL=C sort)
echo "-- links of the moved page api/server/routes.md:"
grep -o '\[[^]]*\]([^)]*)' "$work/docs/api/server/routes.md"
echo "-- a second run moves nothing and rewrites nothing:"
"$build/apps/lorewick" organize "$work/docs"
