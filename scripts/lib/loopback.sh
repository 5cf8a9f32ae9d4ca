# Shell helpers of the demo and the end-to-end scripts, for programs on loopback. Sourced.

# True when something listens on loopback port $1.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Prints a loopback port nobody listens on; fails after 100 tries.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    port_open "$p" || {
      echo "$p"
      return 0
    }
  done
  echo "no free loopback port" >&2
  return 1
}

# The first value of a string member in a JSON text (the simulator's answers are flat enough).
json_field() { grep -o "\"$1\":\"[^\"]*\"" | head -n 1 | cut -d'"' -f4; }

# Waits up to $1 seconds for the command after it to succeed. The failures of the tries are
# expected, so what they print on stderr is dropped; the caller says what did not happen.
wait_until() {
  local limit=$1
  shift
  for _ in $(seq 1 $((limit * 4))); do
    "$@" 2>/dev/null && return 0
    sleep 0.25
  done
  return 1
}
