#!/usr/bin/env bash
# Outside src/base, JSON text is read only through the strict reader (base::parse_json_text,
# base::parse_json_bytes) and its nesting budget. nlohmann's parser has no such budget: what it
# builds from a deep document is later dumped or walked by recursion and takes the process down.
# This scan fails on every call of nlohmann's parse outside src/base, however the JSON type is
# spelt: nlohmann::json, ordered_json, basic_json<…>, base::Json, a name declared as an alias of
# one of these (using X = …; typedef … X;), and the "…"_json literal, which parses as well.
#   tests/support/check_json_parse_calls.sh <source-dir>
set -euo pipefail
src=${1:?source directory}
src=${src%/}
[ -d "$src" ] || {
  echo "no source directory $src"
  exit 1
}

# Every C++ file of the tree, and those outside src/base.
mapfile -d '' everywhere < <(find "$src" -type f \
  \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.cc' -o -name '*.ipp' \) -print0)
outside=()
for file in "${everywhere[@]}"; do
  [[ $file == "$src/base/"* ]] || outside+=("$file")
done

# The JSON type's names: nlohmann's, then every alias of a known name, until no new one appears
# (an alias of an alias included). Aliases count wherever they are declared, src/base too.
names='json|ordered_json|basic_json|Json'
while [ ${#everywhere[@]} -gt 0 ]; do
  type="(typename\\s+)?(::)?(\\w+::)*($names)\\b\\s*(<[^;]*>)?"
  alias="\\b(using\\s+\\K\\w+(?=\\s*=\\s*$type\\s*;)|typedef\\s+$type\\s+\\K\\w+(?=\\s*;))"
  found=$(grep -hoP "$alias" "${everywhere[@]}" | sort -u || true)
  more=$names
  for name in $found; do
    grep -qxE "$names" <<<"$name" || more="$more|$name"
  done
  [ "$more" = "$names" ] && break
  names=$more
done

# parse( after one of those names (template arguments allowed), or the _json literal. A type of
# our own that merely holds "json" in its name may have a parse of its own; if that one calls
# nlohmann's, the call inside it is found.
call="\\b($names)\\b\\s*(<[^;()]*>)?\\s*::\\s*parse\\s*\\(|\"_json\\b"
hits=""
[ ${#outside[@]} -gt 0 ] && hits=$(grep -HnP "$call" "${outside[@]}" || true)
if [ -n "$hits" ]; then
  echo "nlohmann's parse outside src/base (read through base::parse_json_text or parse_json_bytes):"
  echo "$hits"
  exit 1
fi
echo "no call of nlohmann's parse outside $src/base"
