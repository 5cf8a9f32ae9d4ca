# The tools check of the build and test scripts. Sourced.

# Ends the calling script, with status 1 and a line saying so, when one of the tools named
# after $1 (the script's name in that line) is not installed.
require_tools() {
  local who=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "$who: $tool is missing (scripts/install-deps.sh installs it)" >&2
      exit 1
    }
  done
}
