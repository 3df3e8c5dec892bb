// claimaudit: validate component ownership in the module_tree.json that lies
// next to this program and write validation_results/module_tree_ownership.md
// beside it. Takes no arguments (any given are ignored).
// Exit code 0 = no duplicate ownership; 1 = issues found; 2 = missing/invalid input.
#include "lorewick/templates/docs/claimaudit.hpp"

int main() { return lorewick::claimaudit::main(); }
