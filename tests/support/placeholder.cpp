// Keeps the support library non-empty.
namespace lorewick_test_support {}
