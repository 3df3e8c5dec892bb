# Step 20: cross-link the organized pages: repair links, link first mentions
# of modules, pages and components, and add the related-pages blocks.
# Sourced by demo.sh ($build, $here, $work).
echo
echo "== crosslink: repair links, link first mentions, related pages =="
"$build/apps/lorewick" crosslink "$work/docs" --graph "$here/graph.json"
echo "-- api/server.md now:"
cat "$work/docs/api/server.md"
echo "-- a second run changes nothing:"
"$build/apps/lorewick" crosslink "$work/docs" --graph "$here/graph.json"
