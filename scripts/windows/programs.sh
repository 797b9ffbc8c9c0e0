# The programs of programs/programs.txt, for the Windows scripts, which run outside CMake too.
# Sourced with `repo` set to the work tree: sets `programs` to the programs' names in the list's
# order, and `package_files` to the files of the player's package in the archive's order (each
# program's .exe, then the players' README and curl's license).
programs=()
while read -r name _; do
  [[ -z $name || $name == '#'* ]] || programs+=("$name")
done <"$repo/programs/programs.txt"
package_files=("${programs[@]/%/.exe}" README.txt curl-COPYING.txt)
