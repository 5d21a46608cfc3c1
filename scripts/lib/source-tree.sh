# SPDX-License-Identifier: Apache-2.0
# Sourced by scripts/package: the source the packages are built from.
#
#   source_tree DEST    copies the files git tracks, as they stand in the
#                       working tree (changes not yet committed included),
#                       from the current directory to DEST
#   untracked_in DIR    lists the files under DIR that git does not track
#                       in the current directory; nothing when DIR is clean
#
# Only what git tracks: a file git does not know, ignored or not (a build
# folder, a root made by hand for a try such as armhf-root/, a file left
# about), never reaches the source package, whatever the checkout holds.
# Needs git and cpio.

source_tree() {
  mkdir -p "$1"
  git ls-files -z --cached |
    while IFS= read -r -d '' f; do [ -e "$f" ] || [ -L "$f" ] && printf '%s\0' "$f"; done |
    cpio --null --quiet -pdm "$1"
}

untracked_in() {
  local tracked
  tracked=$(mktemp)
  git ls-files --cached | sort >"$tracked"
  (cd "$1" && find . ! -type d | sed 's|^\./||' | sort) | comm -23 - "$tracked"
  rm -f "$tracked"
}
