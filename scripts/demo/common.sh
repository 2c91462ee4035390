# Presentation shared by the demonstration's sections (sourced, not run).
# Every command is shown after "$ " exactly as it runs, quoted so that it can
# be pasted into a shell; its output follows, then "[exit status N]" when N is
# not 0. Notes start with "# ".

# Prints WORD so that the shell reads it back unchanged: as it is when it holds
# only characters that are never special, else in single quotes.
quoted_word() {
  if [[ $1 =~ ^[A-Za-z0-9_./:=,+@%-]+$ ]]; then
    printf '%s' "$1"
  else
    printf "'%s'" "${1//\'/\'\\\'\'}"
  fi
}

# Prints the command line COMMAND... after "$ ".
show_command() {
  local line="$" word
  for word in "$@"; do line+=" $(quoted_word "$word")"; done
  printf '%s' "$line"
}

# Prints a section's title.
section() {
  printf '\n==== %s ====\n' "$1"
}

# Prints each argument as a note line.
say() {
  printf '# %s\n' "$@"
}

# Shows and runs COMMAND... (standard error joined to the output), or with
# --to FILE, sends its standard output to FILE instead. Leaves the exit status
# in last_status; a failing command does not end the demonstration.
run() {
  local to=""
  if [[ $1 == --to ]]; then
    to=$2
    shift 2
  fi
  show_command "$@"
  last_status=0
  if [[ -n $to ]]; then
    printf ' > %s\n' "$(quoted_word "$to")"
    "$@" > "$to" || last_status=$?
  else
    printf '\n'
    "$@" 2>&1 || last_status=$?
  fi
  if [[ $last_status -ne 0 ]]; then printf '[exit status %d]\n' "$last_status"; fi
  return 0
}

# Starts a section's work in a fresh folder DIR (removed first if present).
enter_fresh_directory() {
  rm -rf -- "$1"
  mkdir -p -- "$1"
  run cd "$1"
}

# Ends the demonstration when the last command's exit status was not EXPECTED.
expect_status() {
  if [[ $last_status -ne $1 ]]; then
    printf 'demo: the last command ended with status %d, expected %d\n' "$last_status" "$1" >&2
    exit 1
  fi
}
