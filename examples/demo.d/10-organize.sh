# Step 10: put misplaced pages where the recorded layout expects them and
# repair the links between pages. Sourced by demo.sh ($build, $here, $work).
echo
echo "== organize: move misplaced pages, repair links =="
"$build/apps/lorewick" organize "$work/docs"
echo "-- pages now:"
(cd "$work/docs" && find . -name '*.md' | sed 's|^\./||' | LC_ALL=C sort)
echo "-- links of the moved page api/server/routes.md:"
grep -o '\[[^]]*\]([^)]*)' "$work/docs/api/server/routes.md"
echo "-- a second run moves nothing and rewrites nothing:"
"$build/apps/lorewick" organize "$work/docs"
