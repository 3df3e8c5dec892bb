# Step 40: plan an incremental update after a code change: diff the old and
# the new component graph, repair the module tree, build the leaf reports and
# print the active leaves in update order with the fall-back ratios.
# Sourced by demo.sh ($build, $here, $work).
echo
echo "== update --plan: which pages an update touches, in which order =="
"$build/apps/lorewick" update "$work/docs" --old "$here/graph_old.json" --new "$here/graph_new.json" --plan
echo "-- the same with contract notices two hops up:"
"$build/apps/lorewick" update "$work/docs" --old "$here/graph_old.json" --new "$here/graph_new.json" --plan \
    --option k_hop=2 | tail -n 8
