# Step 50: price an agent turn with the kro program and list the rate table,
# with a temporary home folder so the user's own overrides stay untouched.
# Sourced by demo.sh ($build, $here, $work).
echo
echo "== kro pricing: cost of a turn, overrides, the rate table =="
kro_home="$work/kro-home"
mkdir -p "$kro_home"
echo "-- a turn of 1200 input, 300 output and 800 cache-read tokens on opencode openai/gpt-5.5 (USD):"
HOME="$kro_home" "$build/apps/kro" pricing cost opencode openai/gpt-5.5 1200 300 800 0
echo "-- override the output rate, then price the same turn again:"
HOME="$kro_home" "$build/apps/kro" pricing set opencode openai/gpt-5.5 --output 40
HOME="$kro_home" "$build/apps/kro" pricing cost opencode openai/gpt-5.5 1200 300 800 0
echo "-- the rate table (USD per 1,000,000 tokens):"
HOME="$kro_home" "$build/apps/kro" pricing list
HOME="$kro_home" "$build/apps/kro" pricing unset opencode openai/gpt-5.5
